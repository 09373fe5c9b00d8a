// Every allocation of the XML library, failed in turn, while the store reads
// or changes the site file: a call either fails (-1, or no answer) and leaves
// the file byte for byte as it was, or does exactly what it was asked. It
// never passes off a document it read only in part, or a text it could not
// read, as the whole.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <libxml/xmlmemory.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "brovaclient.h"
#include "siteconfig/site_home.h"

namespace {

using brova::test::site_list;
using brova::test::SiteHome;
using brova::test::take;
using ::testing::ElementsAre;

// The XML library's allocator for the lifetime of the object: the Nth
// allocation from its start fails, every other one is the C library's.
class FailingXmlAllocator {
 public:
  explicit FailingXmlAllocator(long fail_at) {
    xmlGcMemGet(&free_, &malloc_, &malloc_atomic_, &realloc_, &strdup_);
    remaining_ = fail_at;
    failed_ = false;
    xmlGcMemSetup(std::free, failing_malloc, failing_malloc, failing_realloc, failing_strdup);
  }
  ~FailingXmlAllocator() { xmlGcMemSetup(free_, malloc_, malloc_atomic_, realloc_, strdup_); }
  FailingXmlAllocator(const FailingXmlAllocator &) = delete;
  FailingXmlAllocator &operator=(const FailingXmlAllocator &) = delete;

  // Whether the chosen allocation was reached (and failed).
  static bool failed() { return failed_; }

 private:
  static bool fail_now() {
    if (remaining_ <= 0 || --remaining_ != 0) return false;
    failed_ = true;
    return true;
  }
  static void *failing_malloc(std::size_t size) { return fail_now() ? nullptr : std::malloc(size); }
  static void *failing_realloc(void *block, std::size_t size) { return fail_now() ? nullptr : std::realloc(block, size); }
  static char *failing_strdup(const char *text) { return fail_now() ? nullptr : strdup(text); }

  static inline long remaining_ = 0;
  static inline bool failed_ = false;
  xmlFreeFunc free_;
  xmlMallocFunc malloc_, malloc_atomic_;
  xmlReallocFunc realloc_;
  xmlStrdupFunc strdup_;
};

// Four sites; names and values with entity and character references, so
// that reading a text takes more than one node.
const char kSites[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<tmconfig>\n"
    "  <!-- sites of the lab -->\n"
    "  <site><name>alpha</name><server>a.example</server><port>5009</port><default>TRUE</default></site>\n"
    "  <site><name>beta</name><server>b&amp;c.example</server><lastfile>brova://chooser/x</lastfile></site>\n"
    "  <site><name>gam&#109;a</name><server>10.0.0.3</server></site>\n"
    "  <site>\n    <name>epsilon</name>\n    <server>e.example</server>\n  </site>\n"
    "</tmconfig>\n";

class StoreAllocation : public SiteHome {
 protected:
  // Runs `call` with the Nth allocation failing, for N = 1, 2, ... until a
  // run reaches no Nth allocation; `check` judges each run's outcome.
  template <class Call, class Check>
  void sweep(Call call, Check check) {
    long n = 1;
    for (;; ++n) {
      write(kSites);
      bool failed = false;
      {
        FailingXmlAllocator allocator(n);
        call();
        failed = FailingXmlAllocator::failed();
      }
      SCOPED_TRACE("allocation " + std::to_string(n) + (failed ? " failed" : ", none failed"));
      check(failed);
      if (!failed || HasFatalFailure() || n > 100000) break;
    }
    EXPECT_GT(n, 10) << "the calls make hardly any allocation: is the allocator in use?";
  }
};

TEST_F(StoreAllocation, ChangesDoAllOrNothing) {
  struct Case {
    const char *what;
    std::function<int()> change;
  };
  const Case cases[] = {
      {"add_site", [] { return add_site("delta"); }},
      {"add_site of an existing name", [] { return add_site("gamma"); }},
      {"del_site", [] { return del_site("gamma"); }},
      {"set_default_site", [] { return set_default_site("epsilon"); }},
      {"set_value_for_key of a site", [] { return set_value_for_key("port", "6000", "gamma"); }},
      {"set_value_for_key of the default site", [] { return set_value_for_key("server", "h", nullptr); }},
      {"tm_set_parameter lastfile", [] { return tm_set_parameter(TM_PARAM_LASTFILE, "brova://chooser/y"); }},
      {"TM_Select_Site_c", [] { return TM_Select_Site_c("beta"); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // What the change does when nothing fails.
    write(kSites);
    const int done = c.change();
    const std::string changed = contents();
    ASSERT_TRUE(done == 0 || changed == kSites);

    int result = 0;
    sweep([&] { result = c.change(); },
          [&](bool failed) {
            if (result == -1) {
              EXPECT_EQ(contents(), kSites);
            } else {
              EXPECT_EQ(result, done);
              EXPECT_EQ(contents(), changed);
            }
            EXPECT_TRUE(failed || result == done);
            EXPECT_THAT(home.entries(), ElementsAre(".brovarc"));
          });
  }
}

TEST_F(StoreAllocation, ReadsGiveTheWholeAnswerOrNone) {
  const std::vector<std::string> all = {"alpha", "beta", "gamma", "epsilon"};
  std::optional<std::vector<std::string>> names;
  sweep([&] { names = site_list(); },
        [&](bool failed) {
          if (names || !failed) {
            EXPECT_EQ(names, all);
          }
        });

  struct Key {
    const char *key;
    const char *site;
    const char *value;
  };
  const Key keys[] = {
      {"server", "beta", "b&c.example"}, {"name", "gamma", "gamma"}, {"server", nullptr, "a.example"},
      {"server", "epsilon", "e.example"},
  };
  for (const Key &k : keys) {
    SCOPED_TRACE(std::string(k.key) + " of " + (k.site ? k.site : "the default site"));
    std::optional<std::string> value;
    int error = 0;
    sweep(
        [&] {
          errno = 0;
          value = take(get_value_for_key(k.key, k.site));
          error = errno;
        },
        [&](bool failed) {
          // No value is only right with the reason for it.
          if (value || !failed) {
            EXPECT_EQ(value, k.value);
          } else {
            EXPECT_NE(error, 0) << "a failed read passed off as a missing value";
          }
        });
  }
}

}  // namespace
