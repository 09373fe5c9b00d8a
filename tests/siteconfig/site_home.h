// A temporary HOME holding the site file, for tests of the store and of
// sitecfg, and the store's malloc'd answers taken into owned strings.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brovaclient.h"
#include "siteconfig/scratch.h"

namespace brova::test {

// What create_config_file writes.
inline constexpr char kNewSiteFile[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<tmconfig>\n"
    "</tmconfig>\n";

// Copies a text the caller must free, and frees it.
inline std::optional<std::string> take(char *text) {
  if (!text) return std::nullopt;
  std::string copy(text);
  std::free(text);
  return copy;
}

inline std::optional<std::string> value(const char *key, const char *site = nullptr) {
  return take(get_value_for_key(key, site));
}

// The names get_site_list gives, or nothing when it fails.
inline std::optional<std::vector<std::string>> site_list() {
  int count = -1;
  char **list = get_site_list(&count);
  if (!list) return std::nullopt;
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    names.emplace_back(list[i]);
    std::free(list[i]);
  }
  std::free(list);
  return names;
}

class SiteHome : public ::testing::Test {
 protected:
  std::string file() const { return home / ".brovarc"; }
  std::string contents() const { return read_file(file()); }
  void write(const std::string &text) const { write_file(file(), text); }

  ScratchDir home;
  ScopedEnv home_env{"HOME", home.path()};
};

}  // namespace brova::test
