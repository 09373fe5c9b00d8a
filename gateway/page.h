// The files of the browser page, built into the program from gateway/page
// (and the chart library from its node_modules) by embed_page.cmake.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace brova::hapi {

struct PageFile {
  std::string_view name;  // as served below /page/, index.html at /
  std::string_view type;  // Content-Type
  std::string_view bytes;
};

// The files, or none when the build had no chart library.
std::span<const PageFile> page_files();

}  // namespace brova::hapi
