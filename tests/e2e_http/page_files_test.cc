// The page's files over HTTP: built in, each with an ETag that
// If-None-Match turns into a 304; and with --http-root read from a folder
// at each request, an edit served without a rebuild, nothing outside the
// folder served (no "..", no hidden name, no symbolic link that leads out).
#include <dirent.h>

#include <gtest/gtest.h>

#include "http_test_util.h"

namespace {

using namespace http_test;

// The page's files as the source tree has them.
const char *const kPageFiles[] = {"", "plan.js", "plan.css", "geo.js", "health.js", "leaflet_view.js",
                                  "plain_view.js", "ptz.js"};

// An empty name stands for the page itself and reads index.html, matching a request for the bare
// address. The text comes from the source tree, not from a test's copy, so it stays the original
// after a test edits its copy.
std::string source_of(const std::string &name)
{
  return quartest::read_file(std::string(QUAR_WWW_DIR) + "/" + (name.empty() ? "index.html" : name));
}

TEST(PageFiles, BuiltInFilesAreTheSourcesWithAnETagThatIfNoneMatchAnswersWith304)
{
  // Started without --http-root, so the replies below come from the built-in files.
  Picture p(1);
  ASSERT_FALSE(p.url.empty()) << p.log();
  for (const char *name : kPageFiles) {
    SCOPED_TRACE(std::string("/") + name);
    Reply first = request(p.url + name, auth());
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(first.body, source_of(name));
    const std::string etag = first.headers["etag"];
    ASSERT_FALSE(etag.empty()) << "no ETag";
    EXPECT_EQ(etag.front(), '"');
    EXPECT_EQ(first.headers["cache-control"], "no-cache");
    // If-None-Match compares tags weakly, so a W/ prefix still matches, as does one member of a
    // list or a star. The quotes belong to the tag: for "abc" with its quotes, five characters,
    // substr(1, 3) leaves abc, which must not match.
    struct Case {
      const char *name;
      std::string if_none_match;
      long status;
    } cases[] = {
        {"the same tag", etag, 304},
        {"the same tag, weak", "W/" + etag, 304},
        {"in a list", "\"other\", " + etag, 304},
        {"any", "*", 304},
        {"another tag", "\"0123456789abcdef0123\"", 200},
        {"the tag unquoted", etag.substr(1, etag.size() - 2), 200},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      Reply again = request(p.url + name, auth({"If-None-Match: " + c.if_none_match}));
      EXPECT_EQ(again.status, c.status);
      // Both answers repeat the tag, but only the 200 carries the body.
      EXPECT_EQ(again.headers["etag"], etag);
      EXPECT_EQ(again.body, c.status == 304 ? "" : first.body);
    }
  }
  // The types a browser runs modules and style sheets by.
  EXPECT_EQ(request(p.url + "plan.js", auth()).headers["content-type"], "text/javascript; charset=utf-8");
  EXPECT_EQ(request(p.url + "plan.css", auth()).headers["content-type"], "text/css; charset=utf-8");
  // Files differ, so do their tags.
  EXPECT_NE(request(p.url + "plan.js", auth()).headers["etag"], request(p.url + "geo.js", auth()).headers["etag"]);
  // Not a way around the token.
  EXPECT_EQ(request(p.url + "plan.js").status, 401);
}

// A copy of the page's files in dir/www, as a developer's tree holds them.
std::string copy_page(const TempDir &dir)
{
  // The root is one level below the temporary folder, so a test can put a file right beside it,
  // where a single ".." would lead.
  const std::string root = dir.file("www");
  mkdir(root.c_str(), 0755);
  DIR *d = opendir(QUAR_WWW_DIR);
  // If the folder can't be opened the loop ends at once and the copy stays empty, which the
  // callers' content checks then show. Skipping names with a leading dot also drops "." and "..".
  while (dirent *e = d ? readdir(d) : nullptr)
    if (e->d_name[0] != '.')
      quartest::write_file(root + "/" + e->d_name, quartest::read_file(std::string(QUAR_WWW_DIR) + "/" + e->d_name));
  if (d)
    closedir(d);
  return root;
}

// A raw GET of a path as it is (curl would remove its dot segments).
std::string raw_get(int port, const std::string &path)
{
  // Without a connection the reply is empty. The request carries the token, so a refused path
  // shows its own 404 and not the 401 of a missing login.
  int fd = connect_raw(port);
  if (fd < 0)
    return "";
  send_text(fd, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + bearer() + "\r\nConnection: close\r\n\r\n");
  std::string reply = read_raw(fd, "", 10000);
  close(fd);
  return reply;
}

TEST(PageFiles, HttpRootServesEditsWithoutARebuild)
{
  TempDir tree;
  // The copy has to exist before the server starts, since its path is passed on the command line.
  const std::string root = copy_page(tree);
  Picture p(1, {"--http-root", root});
  ASSERT_FALSE(p.url.empty()) << p.log();
  EXPECT_NE(p.log().find("the page from " + root), std::string::npos) << p.log();
  Reply before = request(p.url + "plan.css", auth());
  ASSERT_EQ(before.status, 200);
  EXPECT_EQ(before.body, source_of("plan.css"));
  ASSERT_FALSE(before.headers["etag"].empty());
  EXPECT_EQ(request(p.url + "plan.css", auth({"If-None-Match: " + before.headers["etag"]})).status, 304);
  // An edit, and a new file: served at once, under a new tag.
  quartest::write_file(root + "/plan.css", "body { color: red; }\n");
  // This name is not among the page's own files, so a 200 for it can only come from the folder.
  quartest::write_file(root + "/extra.js", "export const x = 1;\n");
  // Sending the old tag is the point: were it still current after the edit, the answer would be a
  // 304 without the new text.
  Reply after = request(p.url + "plan.css", auth({"If-None-Match: " + before.headers["etag"]}));
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body, "body { color: red; }\n");
  EXPECT_NE(after.headers["etag"], before.headers["etag"]);
  Reply added = request(p.url + "extra.js", auth());
  EXPECT_EQ(added.status, 200);
  EXPECT_EQ(added.headers["content-type"], "text/javascript; charset=utf-8");
  EXPECT_EQ(request(p.url, auth()).body, source_of(""));
}

TEST(PageFiles, HttpRootServesNothingOutsideItsFolder)
{
  TempDir tree, outside;
  const std::string root = copy_page(tree);
  const std::string secret = "secret-outside-the-folder";
  quartest::write_file(outside.file("secret.js"), secret);
  quartest::write_file(tree.file("beside.js"), secret);  // in the folder's parent
  // The folder must exist for the dotted cases to mean something: /sub/../../beside.js climbs from
  // sub to www, then to the parent where beside.js lies. With no sub, a plain file lookup would
  // fail anyway.
  mkdir((root + "/sub").c_str(), 0755);
  quartest::write_file(root + "/sub/inner.js", "export const inner = 1;\n");
  quartest::write_file(root + "/.hidden.js", secret);
  quartest::write_file(root + "/notes.txt", secret);
  symlink(outside.file("secret.js").c_str(), (root + "/absolute.js").c_str());
  symlink("../beside.js", (root + "/relative.js").c_str());
  symlink(outside.path().c_str(), (root + "/out").c_str());
  symlink("plan.js", (root + "/alias.js").c_str());        // stays inside: served
  symlink("sub/inner.js", (root + "/inner-alias.js").c_str());
  // A folder whose name ends like a script's, so the ending alone must not get it served.
  mkdir((root + "/folder.js").c_str(), 0755);
  Picture p(1, {"--http-root", root});
  ASSERT_FALSE(p.url.empty()) << p.log();
  const int port = url_port(p.url);
  struct Case {
    const char *path;
    int status;
  } cases[] = {
      {"/../beside.js", 404},
      {"/%2e%2e/beside.js", 404},
      {"/sub/../../beside.js", 404},
      {"/sub/%2E%2E/%2e%2e/beside.js", 404},
      {"/..%2fbeside.js", 404},
      {"/absolute.js", 404},
      {"/relative.js", 404},
      {"/out/secret.js", 404},
      {"/.hidden.js", 404},
      {"/notes.txt", 404},
      {"//beside.js", 404},
      {"/sub//inner.js", 404},
      {"/folder.js", 404},
      {"/alias.js", 200},
      {"/inner-alias.js", 200},
      {"/sub/inner.js", 200},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    const std::string reply = raw_get(port, c.path);
    EXPECT_EQ(raw_status(reply), c.status) << reply.substr(0, 300);
    // The status alone could hide a leak in an error's body, so the whole reply is searched for
    // the marker text.
    EXPECT_EQ(reply.find(secret), std::string::npos) << "served from outside the folder";
  }
  // A 200 doesn't show what was sent; the link must deliver its target's text.
  EXPECT_NE(raw_get(port, "/alias.js").find(source_of("plan.js")), std::string::npos);
}

TEST(PageFiles, HttpRootMustBeAnAbsoluteFolder)
{
  TempDir dir;
  quartest::write_file(dir.file("file"), "x");
  struct Case {
    const char *name;
    std::string root;
    const char *says;
  } cases[] = {
      {"relative", "host/http/www", "is not an absolute folder"},
      {"missing", dir.file("missing"), "No such file or directory"},
      {"a file", dir.file("file"), "Not a directory"},
  };
  quartest::write_file(dir.file("devices.ini"), sim_test::radar_section("radar-nowhere", free_port()));
  // Only the root differs between the runs, so the message can be traced to it.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim_test::ChildProcess quar({QUAR_BINARY, "-M", QUAR_MODULE_DIR, "-c", dir.file("devices.ini"), "-a",
                                 dir.file("events.jsonl"), "-l", dir.file("quar.log"), "--http", "127.0.0.1:0",
                                 "--http-open-loopback", "--http-root", c.root, "--duration", "5", "--control",
                                 dir.file("control")},
                                dir.file("quar.stderr"), false);
    ASSERT_TRUE(quar.wait_exit(20000));
    EXPECT_TRUE(quar.exited_with(1));
    // The message may be in either output, so both are searched. The runs share these paths, but
    // each expects different words, so text left by an earlier run can't satisfy a later one.
    const std::string said = quartest::read_file(dir.file("quar.stderr")) + quartest::read_file(dir.file("quar.log"));
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
  }
}

} // namespace
