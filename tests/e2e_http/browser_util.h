// Test helpers for the plan view in a real browser: headless Chromium's
// DOM of a page, the attributes of elements by class, the login link.
#ifndef QUAR_TEST_BROWSER_UTIL_H
#define QUAR_TEST_BROWSER_UTIL_H

#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace http_test {

constexpr const char *kChromium = "/usr/bin/chromium";

// The page's DOM after the browser ran it for budget_ms of virtual time.
inline std::string dump_dom(const quartest::TempDir &dir, const std::string &url, int budget_ms, const std::string &screenshot = "")
{
  std::string cmd = std::string("timeout 90 ") + kChromium + " --headless --disable-gpu --no-first-run" +
                    " --disable-background-networking --disable-component-update --disable-sync" +
                    " --no-proxy-server --window-size=1280,800 --user-data-dir=" + dir.file("profile") +
                    " --virtual-time-budget=" + std::to_string(budget_ms);
  if (geteuid() == 0)
    cmd += " --no-sandbox";
  cmd += screenshot.empty() ? " --dump-dom" : " --screenshot=" + screenshot;
  cmd += " '" + url + "' > " + dir.file("dom.html") + " 2> " + dir.file("chromium.log");
  std::system(cmd.c_str());
  return quartest::read_file(dir.file("dom.html"));
}

// The values of attr on elements whose class list has cls.
inline std::vector<std::string> attribute_of_class(const std::string &dom, const std::string &cls, const std::string &attr)
{
  std::vector<std::string> out;
  std::regex element("<[a-z]+\\s[^>]*class=\"(?:[^\"]*\\s)?" + cls + "(?:\\s[^\"]*)?\"[^>]*>");
  std::regex value(attr + "=\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(dom.begin(), dom.end(), element); it != std::sregex_iterator(); ++it) {
    std::smatch m;
    const std::string tag = it->str();
    if (std::regex_search(tag, m, value))
      out.push_back(m[1]);
    else
      out.push_back("");
  }
  return out;
}

// The login link: the token in the fragment, which the browser never sends.
inline std::string login_link(const std::string &url, const std::string &token, const std::string &view = "")
{
  return url + "login#token=" + token + (view.empty() ? "" : "&view=" + view);
}

} // namespace http_test

#endif // QUAR_TEST_BROWSER_UTIL_H
