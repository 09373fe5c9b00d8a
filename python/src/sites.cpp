// The site file ($HOME/.brovarc) through the site store of the C interface;
// brova/_sites.py gives it its Python shape. The store answers -1 without a
// record of why, so each failure is recorded here with what was asked.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brova/error.hpp"
#include "brovaclient.h"
#include "call.h"

namespace brova::python {

namespace {

// A text of the store, released with free.
std::optional<std::string> take_text(char *text) {
  // Owned before the copy is made, so the text is freed even if building the string throws. A null
  // text becomes nullopt, which Python sees as None.
  const std::unique_ptr<char, decltype(&std::free)> owned(text, &std::free);
  if (!owned) return std::nullopt;
  return std::string(owned.get());
}

// The names of get_site_list, released whole.
struct SiteNames {
  char **list = nullptr;
  int count = 0;
  SiteNames() = default;
  SiteNames(const SiteNames &) = delete;
  SiteNames &operator=(const SiteNames &) = delete;
  // Frees the names first and the array that holds them last; a null list has nothing to free.
  ~SiteNames() {
    if (!list) return;
    for (int i = 0; i < count; ++i) std::free(list[i]);
    std::free(list);
  }
};

// Runs one change of the site file; -1 becomes brova.Error with `what`.
template <class Change>
void change(const std::string &what, Change &&change) {
  // The failure is raised inside call_library, like the one name_arg raises for a NUL, so both
  // take the same way out to Python.
  call_library<Environment::Change>([&] {
    if (change() != 0)
      brova::fail(TM_ERR_BAD_PARAMETER,
                  what + " failed: the site file ($HOME/.brovarc) cannot be read or written, or does not allow it");
  });
}

// A NUL is refused because the C interface would take the text as ending there and act on a
// shorter name.
std::string name_arg(const std::string &name, const char *what) { return c_text(name, what); }

}  // namespace

void bind_sites(py::module_ &m) {
  m.def("site_list", [] {
    return call_library([] {
      SiteNames names;
      // The names are copied into strings before `names` goes out of scope and frees them. A null
      // list gives an empty Python list, not an error.
      names.list = get_site_list(&names.count);
      std::vector<std::string> list;
      if (names.list) list.assign(names.list, names.list + names.count);
      return list;
    });
  });
  m.def(
      "site_add",
      [](const std::string &name) {
        // The string that name_arg returns lives until the end of the full expression, so its
        // c_str() stays valid during the call.
        change("Adding site \"" + name + "\"", [&] { return add_site(name_arg(name, "Site name").c_str()); });
      },
      py::arg("name"));
  m.def(
      "site_delete",
      [](const std::string &name) {
        change("Removing site \"" + name + "\"", [&] { return del_site(name_arg(name, "Site name").c_str()); });
      },
      py::arg("name"));
  m.def(
      "site_set_default",
      [](const std::string &name) {
        change("Making \"" + name + "\" the default site",
               [&] { return set_default_site(name_arg(name, "Site name").c_str()); });
      },
      py::arg("name"));
  m.def(
      "site_set",
      [](const std::string &key, const std::string &value, const std::optional<std::string> &site) {
        // Used for the error text only: key "K", value "V" and no site give "Setting K=V of the
        // default site failed: ...".
        const std::string where = site ? "site \"" + *site + "\"" : std::string("the default site");
        change("Setting " + key + "=" + value + " of " + where, [&] {
          // Named copies keep the c_str() pointers valid until the store returns.
          const std::string k = name_arg(key, "Key"), v = name_arg(value, "Value");
          // No site is passed on as a null pointer, which is distinct from a site with an empty
          // name.
          const std::optional<std::string> s = site ? std::optional(name_arg(*site, "Site name")) : std::nullopt;
          return set_value_for_key(k.c_str(), v.c_str(), s ? s->c_str() : nullptr);
        });
      },
      py::arg("key"), py::arg("value"), py::arg("site") = py::none());
  m.def(
      "site_get",
      [](const std::string &key, const std::optional<std::string> &site) {
        return call_library([&] {
          const std::string k = name_arg(key, "Key");
          const std::optional<std::string> s = site ? std::optional(name_arg(*site, "Site name")) : std::nullopt;
          // A null answer is not raised as an error here: the caller gets None and decides what it
          // means.
          return take_text(get_value_for_key(k.c_str(), s ? s->c_str() : nullptr));
        });
      },
      py::arg("key"), py::arg("site") = py::none());
  m.def("site_create", [] { change("Creating the site file", [] { return create_config_file(); }); });
}

}  // namespace brova::python
