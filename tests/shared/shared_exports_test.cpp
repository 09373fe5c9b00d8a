// The shared library loaded at run time: the calls and data of brovaclient.h
// resolve by name and work, and the library exports exactly the names the
// header declares (nothing of its insides, nothing the header lacks).
#include <dlfcn.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

// For the types of the calls only; nothing of the library is linked.
#include "brovaclient.h"

namespace {

struct DlClose {
  void operator()(void *library) const { dlclose(library); }
};
using Library = std::unique_ptr<void, DlClose>;

struct PipeClose {
  void operator()(FILE *pipe) const { pclose(pipe); }
};

// The address of `name` in the library as a pointer to T (the declared type
// of the call or datum, so that a changed prototype shows here too).
template <typename T>
T resolve(void *library, const char *name) {
  void *address = dlsym(library, name);
  EXPECT_NE(address, nullptr) << name << ": " << dlerror();
  return reinterpret_cast<T>(address);
}

class SharedLibrary : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(library, nullptr) << dlerror(); }
  // The error record keeps its texts until the next report. The library
  // stays mapped after dlclose, as a linked one would, so that they stay
  // reachable instead of counting as leaks.
  Library library{dlopen(BROVA_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE)};
};

TEST_F(SharedLibrary, CallsAndDataResolveAndWork) {
  auto from_comparison =
      resolve<decltype(&TM_UR8_from_String_Comparison_c)>(library.get(), "TM_UR8_from_String_Comparison_c");
  auto to_absolute = resolve<decltype(&TM_UR8_to_String_Absolute_c)>(library.get(), "TM_UR8_to_String_Absolute_c");
  auto to_absolute_unsuffixed =
      resolve<decltype(&TM_UR8_to_String_Absolute)>(library.get(), "TM_UR8_to_String_Absolute");
  ASSERT_TRUE(from_comparison && to_absolute && to_absolute_unsuffixed);

  double ur8 = 0;
  char text[TM_UR8_STRING_SIZE] = "";
  ASSERT_EQ(from_comparison(&ur8, "2005-02-01 12:34:56.789"), 0);
  ASSERT_EQ(to_absolute(ur8, text), 0);
  EXPECT_STREQ(text, "01-Feb-2005:12:34:56.789");
  ASSERT_EQ(to_absolute_unsuffixed(ur8 + 1, text), 0);
  EXPECT_STREQ(text, "02-Feb-2005:12:34:56.789");

  auto sec_in_day = resolve<const double *>(library.get(), "secInDay");
  auto months = resolve<const char *const *>(library.get(), "Month_ThreeChar");
  auto months_fr = resolve<const char *const *>(library.get(), "Month_ThreeCharFr");
  ASSERT_TRUE(sec_in_day && months && months_fr);
  EXPECT_EQ(*sec_in_day, 86400.0);
  EXPECT_STREQ(months[1], "feb");
  EXPECT_STREQ(months_fr[1], "Fev");

  // The error record a caller reads is the one the library's calls fill.
  auto error_code = resolve<const int *>(library.get(), "tmerrno");
  auto error_record = resolve<const TMError *>(library.get(), "tme");
  ASSERT_TRUE(error_code && error_record);
  EXPECT_EQ(to_absolute(NAN, text), TM_ERR_TIME_RANGE);
  EXPECT_EQ(*error_code, TM_ERR_TIME_RANGE);
  ASSERT_NE(error_record->code, nullptr);
  EXPECT_STREQ(error_record->code, "-1401");
}

// The names brovaclient.h declares: every function, and every `extern`
// datum. Comments, preprocessor lines, typedefs and struct bodies are
// dropped; what stays are declarations ending in ';'.
std::set<std::string> declared_names(const std::string &header_path) {
  std::ifstream header(header_path);
  EXPECT_TRUE(header) << header_path;
  std::string code, line;
  while (std::getline(header, line)) {
    const auto first = line.find_first_not_of(" \t");
    if (first != std::string::npos && line[first] == '#') continue;
    code += line.substr(0, line.find("//")) + "\n";
  }
  for (auto start = code.find("/*"); start != std::string::npos; start = code.find("/*", start))
    code.erase(start, code.find("*/", start) + 2 - start);
  for (auto start = code.find("extern \"C\" {"); start != std::string::npos; start = code.find("extern \"C\" {"))
    code.erase(start, 12);
  std::string flat;
  int depth = 0;
  for (char c : code) {
    if (c == '{') ++depth;
    if (depth == 0 && c != '}') flat += c;
    if (c == '}' && depth > 0) --depth;
  }

  static const std::regex datum(R"(^\s*extern\b[^;]*?(\w+)\s*(\[[^\]]*\])?\s*$)");
  static const std::regex function(R"((\w+)\s*\()");
  std::set<std::string> names;
  std::istringstream declarations(flat);
  std::string declaration;
  while (std::getline(declarations, declaration, ';')) {
    std::smatch match;
    if (std::regex_search(declaration, std::regex(R"(^\s*typedef\b)")))
      continue;
    if (std::regex_search(declaration, match, datum) || std::regex_search(declaration, match, function))
      names.insert(match[1]);
  }
  return names;
}

// The names the library's dynamic symbol table defines, without version
// suffixes and without the version node itself (type A).
std::set<std::string> exported_names(const std::string &library_path) {
  std::set<std::string> names;
  const std::string command = std::string(BROVA_NM) + " -D --defined-only '" + library_path + "'";
  std::unique_ptr<FILE, PipeClose> pipe(popen(command.c_str(), "r"));
  EXPECT_NE(pipe, nullptr) << command;
  if (!pipe) return names;
  char buffer[1024];
  while (std::fgets(buffer, sizeof buffer, pipe.get())) {
    std::istringstream fields(buffer);
    std::string address, type, name;
    if (!(fields >> address >> type >> name) || type == "A") continue;
    names.insert(name.substr(0, name.find('@')));
  }
  EXPECT_EQ(pclose(pipe.release()), 0) << command;
  return names;
}

std::string listed(const std::set<std::string> &names) {
  std::string text;
  for (const auto &name : names) text += " " + name;
  return text.empty() ? " (none)" : text;
}

TEST(SharedExports, ExactlyTheNamesOfThePublicHeader) {
  const auto declared = declared_names(BROVA_PUBLIC_HEADER);
  const auto exported = exported_names(BROVA_SHARED_LIBRARY);
  std::set<std::string> undeclared, missing;
  for (const auto &name : exported)
    if (!declared.count(name)) undeclared.insert(name);
  for (const auto &name : declared)
    if (!exported.count(name)) missing.insert(name);
  EXPECT_TRUE(undeclared.empty()) << "exported but not in brovaclient.h:" << listed(undeclared);
  EXPECT_TRUE(missing.empty()) << "in brovaclient.h but not exported (client/brovaclient.map, or not implemented):"
                               << listed(missing);
}

}  // namespace
