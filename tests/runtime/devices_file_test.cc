// The devices file parser: devices, attributes in order, trimming,
// comments, and every error naming its line.
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "runtime/devices_file.h"
#include "program_test_util.h"

namespace {

using Attributes = std::vector<std::pair<std::string, std::string>>;

// What one section should parse to. The line is that of the section header, counted from 1, and
// interface is held apart: it does not appear among the attributes.
struct ExpectedDevice {
  std::string id;
  std::string interface_name;
  int line;
  Attributes attributes;
};

struct GoodCase {
  const char *name;
  const char *text;
  std::vector<ExpectedDevice> devices;
};

// The input is used only in failure messages. A failing ASSERT returns from this helper alone, so
// the caller goes on and still frees the file.
void expect_devices(quar_devices_file *file, const std::vector<ExpectedDevice> &expected, const std::string &input)
{
  ASSERT_NE(file, nullptr) << "input:\n" << input;
  ASSERT_EQ(quar_devices_file_count(file), expected.size()) << "input:\n" << input;
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(quar_devices_file_id(file, i), expected[i].id) << "device " << i << ", input:\n" << input;
    EXPECT_EQ(quar_devices_file_interface(file, i), expected[i].interface_name) << "device " << i << ", input:\n"
                                                                               << input;
    EXPECT_EQ(quar_devices_file_lineno(file, i), expected[i].line) << "device " << i << ", input:\n" << input;
    // Collected into a vector of pairs so that one comparison covers names, values, number and
    // order. The strings are copies and do not depend on the file's storage.
    Attributes got;
    for (size_t a = 0; a < quar_devices_file_attribute_count(file, i); ++a) {
      const char *name = nullptr;
      const char *value = nullptr;
      ASSERT_EQ(quar_devices_file_attribute(file, i, a, &name, &value), 0);
      got.emplace_back(name, value);
    }
    EXPECT_EQ(got, expected[i].attributes) << "device " << i << ", input:\n" << input;
  }
}

TEST(DevicesFile, ParsesDevicesWithTheirAttributesInFileOrder)
{
  // 600 characters and two brackets make a value of 602, longer than the 512-byte error buffers
  // used in these tests.
  const std::string long_list = "[" + std::string(600, 'c') + "]";
  // Kept in a named variable because the case below stores only the c_str() pointer, which must
  // stay valid through the loop.
  const std::string long_text = "[cams]\ninterface = X\nASSOCIATED_DEVICES = " + long_list + "\n";
  const GoodCase cases[] = {
      {"the documented example",
       "[radar-north]\n"
       "interface = Pathfinder\n"
       "DEVIP = 127.0.0.1\n"
       "HTTP_PORT = 20020\n"
       "GEO_POSITION = [48.137, 11.575]\n"
       "ASSOCIATED_DEVICES = [\"cam-north\", \"cam-east\"]\n",
       {{"radar-north",
         "Pathfinder",
         1,
         {{"DEVIP", "127.0.0.1"},
          {"HTTP_PORT", "20020"},
          {"GEO_POSITION", "[48.137, 11.575]"},
          {"ASSOCIATED_DEVICES", "[\"cam-north\", \"cam-east\"]"}}}}},
      {"interface anywhere in the section, order of the rest kept",
       "[b]\nZ = 1\ninterface = I\nA = 2\nM = 3\n[a]\ninterface = J\n",
       {{"b", "I", 1, {{"Z", "1"}, {"A", "2"}, {"M", "3"}}}, {"a", "J", 6, {}}}},
      {"blanks trimmed around names, values and section names; inner blanks kept",
       "  [  spaced id  ]  \n\tinterface\t=\tPathfinder  \n  KEY  =  a  b  \nEMPTY =\n",
       {{"spaced id", "Pathfinder", 1, {{"KEY", "a  b"}, {"EMPTY", ""}}}}},
      {"comments and blank lines, CR LF line ends, a value with = and ; and #",
       "; a comment\n# another\n\n[d]\r\n  ; indented comment\r\ninterface = I\r\nURL = a=b;c #d\r\n",
       {{"d", "I", 4, {{"URL", "a=b;c #d"}}}}},
      {"a byte-order mark and no final newline", "\xEF\xBB\xBF[d]\ninterface = I\nK = v", {{"d", "I", 1, {{"K", "v"}}}}},
      {"values longer than any line buffer", long_text.c_str(), {{"cams", "X", 1, {{"ASSOCIATED_DEVICES", long_list}}}}},
      {"an empty file", "", {}},
      {"only comments", "# nothing here\n; at all\n", {}},
  };
  for (const GoodCase &c : cases) {
    char error[512] = "";
    quar_devices_file *file = quar_devices_file_parse(c.text, "devices.ini", error, sizeof(error));
    // A good parse leaves the buffer as it was or empty; checking it first shows the parser's
    // reason if the file comes back null.
    EXPECT_STREQ(error, "") << c.name;
    expect_devices(file, c.devices, std::string(c.name) + ":\n" + c.text);
    quar_devices_file_free(file);
  }
}

struct BadCase {
  const char *text;
  const char *error; // the whole message
};

TEST(DevicesFile, RejectsTheWholeFileNamingTheLine)
{
  const BadCase cases[] = {
      {"[a]\ninterface = I\nthis line is wrong\n",
       "devices.ini:3: expected '[device]' or 'name = value', got 'this line is wrong'"},
      {"[a]\ninterface = I\n[unclosed\n", "devices.ini:3: section header without closing ']'"},
      {"[ ]\ninterface = I\n", "devices.ini:1: empty device name"},
      {"[a]b]\ninterface = I\n", "devices.ini:1: device name 'a]b' contains '[' or ']'"},
      {"[a]\ninterface = I\n = value\n", "devices.ini:3: missing name before '='"},
      {"KEY = value\n[a]\ninterface = I\n", "devices.ini:1: 'KEY' is outside a device section"},
      {"[a]\ninterface = I\n\n[b]\ninterface = I\n[a]\ninterface = I\n",
       "devices.ini:6: duplicate device 'a' (first at line 1)"},
      {"[a]\nDEVIP = 1\n", "devices.ini:1: device 'a' has no 'interface'"},
      {"[a]\ninterface = I\n[b]\n", "devices.ini:3: device 'b' has no 'interface'"},
      {"[a]\ninterface =\n", "devices.ini:2: empty 'interface' in device 'a'"},
      {"[a]\ninterface = I\ninterface = J\n", "devices.ini:3: duplicate 'interface' in device 'a' (first at line 2)"},
      {"[a]\ninterface = I\nK = 1\nK = 2\n", "devices.ini:4: duplicate attribute 'K' in device 'a' (first at line 3)"},
  };
  for (const BadCase &c : cases) {
    char error[512] = "";
    quar_devices_file *file = quar_devices_file_parse(c.text, "devices.ini", error, sizeof(error));
    EXPECT_EQ(file, nullptr) << "input:\n" << c.text;
    EXPECT_STREQ(error, c.error) << "input:\n" << c.text;
    // The file is null when the case passes, so this also relies on free accepting null.
    quar_devices_file_free(file);
  }
}

TEST(DevicesFile, RejectsAnEmbeddedNulByte)
{
  quartest::TempDir dir;
  // The explicit length is needed because a std::string built from the literal alone would stop at
  // the NUL. The 24 bytes are 4 + 14 for the first two lines, 5 for "K = x" and 1 for the NUL,
  // which is the last byte written.
  std::string path = dir.write("nul.ini", std::string("[a]\ninterface = I\nK = x\0y\n", 24));
  char error[512] = "";
  // Goes through a file because the parse function takes a plain C string with no length, where a
  // NUL would simply be the end.
  EXPECT_EQ(quar_devices_file_load(path.c_str(), error, sizeof(error)), nullptr);
  EXPECT_EQ(std::string(error), path + ":3: unexpected NUL byte");
}

TEST(DevicesFile, LoadsFromAFileAndNamesAMissingOne)
{
  quartest::TempDir dir;
  std::string path = dir.write("devices.ini", "[x]\ninterface = I\nA = 1\n");
  char error[512] = "";
  quar_devices_file *file = quar_devices_file_load(path.c_str(), error, sizeof(error));
  expect_devices(file, {{"x", "I", 1, {{"A", "1"}}}}, path);
  quar_devices_file_free(file);

  // The same buffer is used for all three loads; each failure must replace the text of the one
  // before. Parse errors begin with the path that was passed in, then the line.
  std::string bad = dir.write("bad.ini", "[x]\ninterface = I\nnonsense\n");
  EXPECT_EQ(quar_devices_file_load(bad.c_str(), error, sizeof(error)), nullptr);
  EXPECT_EQ(std::string(error), bad + ":3: expected '[device]' or 'name = value', got 'nonsense'");

  std::string missing = dir.path() + "/missing.ini";
  EXPECT_EQ(quar_devices_file_load(missing.c_str(), error, sizeof(error)), nullptr);
  // No line number here, as nothing was read; the end of the message is the system's own text for
  // the error.
  EXPECT_EQ(std::string(error), missing + ": cannot read the devices file: No such file or directory");
}

// A path that cannot be read as a file is a bad devices file, never an
// empty one: the cause is named and nothing is loaded.
TEST(DevicesFile, APathThatCannotBeReadIsRefusedWithItsCause)
{
  quartest::TempDir dir;
  std::string folder = dir.path() + "/devices.d";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0) << folder;
  struct Case {
    std::string path;
    const char *cause;
  };
  // On Linux a directory can be opened for reading and only the read itself fails. A loader that
  // checked just the open would take it for an empty file, which is valid and has no devices.
  const Case cases[] = {
      {dir.path() + "/missing.ini", "No such file or directory"},
      {folder, "Is a directory"},
      {dir.path(), "Is a directory"},
  };
  for (const Case &c : cases) {
    // A fresh buffer for each case, so that a message from the previous path cannot satisfy the
    // check.
    char error[512] = "";
    quar_devices_file *file = quar_devices_file_load(c.path.c_str(), error, sizeof(error));
    EXPECT_EQ(file, nullptr) << "input: " << c.path;
    quar_devices_file_free(file);
    EXPECT_EQ(std::string(error), c.path + ": cannot read the devices file: " + c.cause) << "input: " << c.path;
  }
}

} // namespace
