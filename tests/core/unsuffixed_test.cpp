// Every plain name against its _c twin: given the same arguments and the
// same peer, both return the same result, write the same outputs, send the
// same bytes and leave the same error record.
#include <sys/socket.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "peer.h"

namespace brova::test {
namespace {

// Runs one scenario twice, once with each function of a pair, and compares everything the two runs
// left behind. `twin` binds the scenario to both functions, `observe` puts the error record into a
// known state, runs one binding and copies the record, and `over_peer` lends a scenario a socket
// with prepared replies and collects the bytes sent. The test body is one table of pairs and a
// loop over it. The runs share the process's error record and environment, so a scenario has to
// set up whatever it later reads.
struct Outcome {
  // Return values in call order. A scenario may slip in another number that a later call would
  // overwrite, as the `TM_Last_Error_Detail` one does with its length.
  std::vector<int> results;
  // Output arguments, or the state a call left, flattened to text so that one comparison serves
  // outputs of different types.
  std::string outputs;
  // Stays empty in scenarios that use no peer.
  Bytes sent;
  int error = 0;
  // Owned copies of the record's texts, so the second run can overwrite `tme` without changing the
  // first outcome.
  std::string code, name, description, message;
  // Defaulted, so a member added later is compared without further code.
  bool operator==(const Outcome &) const = default;
};

// Found by GoogleTest when `EXPECT_EQ` fails. It prints only the number of bytes sent and leaves
// out `code`, `name` and `description`, so two outcomes can print alike and still be unequal.
std::ostream &operator<<(std::ostream &os, const Outcome &o) {
  os << "results";
  for (int r : o.results) os << " " << r;
  return os << "; outputs [" << o.outputs << "]; " << o.sent.size() << " bytes sent; tmerrno " << o.error
            << "; message [" << o.message << "]";
}

// Runs one scenario and records the error state it leaves.
Outcome observe(const std::function<void(Outcome &)> &scenario) {
  // Both twins start from this same record, so a call that leaves it alone gives equal outcomes.
  // The last check of the test relies on the value too: an error other than TM_ERR_SEND means the
  // scenario changed it.
  gseerror(TM_ERR_SEND, "state before the call");
  Outcome o;
  scenario(o);
  o.error = tmerrno;
  o.code = text_or_empty(tme.code);
  o.name = text_or_empty(tme.name);
  o.description = text_or_empty(tme.description);
  o.message = text_or_empty(tme.message);
  return o;
}

// Both closures take nothing and can be called in either order; each call builds a fresh
// `Outcome`.
struct Twin {
  const char *name;
  std::function<Outcome()> plain, suffixed;
};

// A twin whose scenario takes the function to call.
template <class F>
Twin twin(const char *name, F *plain, F *suffixed, std::function<void(F *, Outcome &)> scenario) {
  // The outer closures copy the function pointer and the scenario because they outlive this call.
  // The inner one may capture by reference, since `observe` runs it before returning. Callers
  // spell out `F`, which cannot be deduced from a generic lambda passed as a `std::function`.
  return {name, [=] { return observe([&](Outcome &o) { scenario(plain, o); }); },
          [=] { return observe([&](Outcome &o) { scenario(suffixed, o); }); }};
}

// The peer answers `replies`; the outcome records what the client sent.
template <class Call>
void over_peer(Outcome &o, const Bytes &replies, Call call) {
  // The replies are handed over before `call` starts, because the client calls run on this same
  // thread and nothing here could supply an answer in between.
  PeerPair pair;
  pair.play(replies);
  call(pair.client());
  // Assigned, not appended: a second `over_peer` on the same outcome would replace the bytes of
  // the first.
  o.sent = pair.sent();
}

// `std::to_string` gives six decimals, so 1.5 becomes "1.500000;" and differences below that are
// not seen. The semicolon keeps neighbouring numbers apart.
std::string show(double v) { return std::to_string(v) + ";"; }

class Unsuffixed : public ::testing::Test {
 protected:
  // A failed assertion here is fatal, so the test body does not run without its two sites.
  void SetUp() override {
    ASSERT_EQ(create_config_file(), 0);
    ASSERT_EQ(add_site("alpha"), 0);
    ASSERT_EQ(add_site("beta"), 0);
  }

  ClientScope scope_{closed_port()};
};

TEST_F(Unsuffixed, EveryPlainNameBehavesAsItsTwin) {
  // Sixteen bytes, enough for two doubles of eight. The scenario that uses it captures it by
  // reference, so it must stay alive for as long as `twins` is run.
  const Bytes r8_reply = response(0, {0xBF, 0xE0, 0, 0, 0, 0, 0, 0, 0x40, 0, 0, 0, 0, 0, 0, 0});
  std::vector<Twin> twins = {
      twin<int(const char *)>("TM_Select_Site", TM_Select_Site, TM_Select_Site_c,
                              [](auto f, Outcome &o) {
                                // Calls in a braced list run left to right, which scenarios with
                                // several calls depend on. Here they are a site from SetUp, one
                                // that was not added, and null; the value read next shows what is
                                // selected after all three.
                                o.results = {f("beta"), f("gamma"), f(nullptr)};
                                char *server = get_value_for_key("name", nullptr);
                                o.outputs = text_or_empty(server);
                                std::free(server);
                              }),
      twin<int(const char *)>("TM_Select_Server", TM_Select_Server, TM_Select_Server_c,
                              [](auto f, Outcome &o) {
                                ScopedEnv restore;
                                // Cleared first, so that the value read at the end comes from `f`
                                // and not from the surrounding environment or the other twin's
                                // run.
                                restore.set("KORVEL_Server", std::nullopt);
                                // The temporary string lives until the whole assignment is done,
                                // so its `c_str()` is valid during the call.
                                o.results = {f("tm.example.org"), f(std::string(255, 's').c_str())};
                                o.outputs = text_or_empty(::getenv("KORVEL_Server"));
                              }),
      twin<int(int)>("TM_Select_Port", TM_Select_Port, TM_Select_Port_c, [](auto f, Outcome &o) {
        ScopedEnv restore;
        restore.set("KORVEL_TM", std::nullopt);
        o.results = {f(6001), f(0)};
        o.outputs = text_or_empty(::getenv("KORVEL_TM"));
      }),
      twin<int(int *, const char *, const char *, const char *, const char *)>(
          "TM_Select_Domain", TM_Select_Domain, TM_Select_Domain_c,
          [](auto f, Outcome &o) {
            // A value set beforehand to show whether the call wrote the handle at all.
            int handle = -77;
            o.results = {f(&handle, "A", "B", "C", nullptr), f(&handle, "A", "B", "C", "D")};
            o.outputs = std::to_string(handle);
          }),
      twin<int(char *, int, int *)>("TM_Last_Error_Detail", TM_Last_Error_Detail, TM_Last_Error_Detail_c,
                                    [](auto f, Outcome &o) {
                                      int handle = -77;
                                      // The suffixed function is used in both runs, so the error
                                      // to be read back is the same and only the reader differs.
                                      TM_Select_Domain_c(&handle, "A", "B", "C", "D");
                                      char text[128] = "";
                                      int length = -1;
                                      // The list order matters: `length` is copied after the first
                                      // call and before the second, which gets a size of 0 and may
                                      // write it again.
                                      o.results = {f(text, sizeof text, &length), length, f(text, 0, &length)};
                                      o.outputs = text;
                                    }),
      twin<int(int, const char *)>("TM_Select_Stream", TM_Select_Stream, TM_Select_Stream_c,
                                   [](auto f, Outcome &o) {
                                     // Two replies for three calls. None is meant for the null
                                     // name; a request sent for it would show up in the recorded
                                     // bytes.
                                     over_peer(o, response(0) + response(20), [&](int s) {
                                       o.results = {f(s, "a.tmd"), f(s, "b.tmd"), f(s, nullptr)};
                                     });
                                   }),
      twin<int(int, double, double)>("TM_Select_Stream_TimeRange", TM_Select_Stream_TimeRange,
                                     TM_Select_Stream_TimeRange_c, [](auto f, Outcome &o) {
                                       over_peer(o, response(25), [&](int s) { o.results = {f(s, 2.0, 1.0)}; });
                                     }),
      twin<int(int)>("TM_Find_Event", TM_Find_Event, TM_Find_Event_c, [](auto f, Outcome &o) {
        over_peer(o, response(0) + response(30), [&](int s) { o.results = {f(s), f(s)}; });
      }),
      twin<int(int, double *)>("TM_Get_Position", TM_Get_Position, TM_Get_Position_c, [](auto f, Outcome &o) {
        double position = 0;
        // The second reply carries four bytes, half a double. With nothing sent for the null
        // pointer it goes to the third call, and `position`, read afterwards, shows whether that
        // call changed it.
        over_peer(o, response(0, {0x41, 0xD0, 0, 0, 0, 0, 0, 0}) + response(0, {1, 2, 3, 4}), [&](int s) {
          o.results = {f(s, &position), f(s, nullptr), f(s, &position)};
        });
        o.outputs = show(position);
      }),
      twin<int(int, double)>("TM_Set_Position", TM_Set_Position, TM_Set_Position_c, [](auto f, Outcome &o) {
        // There is no output argument, so the request bytes carry the comparison.
        over_peer(o, response(0), [&](int s) { o.results = {f(s, -0.5)}; });
      }),
      twin<int(int, const char *, int32_t *, int, int *)>(
          "TM_Get_Item_I4", TM_Get_Item_I4, TM_Get_Item_I4_c,
          [](auto f, Outcome &o) {
            int32_t v[2] = {0, 0};
            int n = -1;
            // Four bytes make one int32_t; six are not a multiple of four. The third call offers
            // room for 0 items and has no reply prepared.
            over_peer(o, response(0, {0xFF, 0xFF, 0xFF, 0xFE}) + response(0, Bytes(6, 1)), [&](int s) {
              o.results = {f(s, "I", v, 2, &n), f(s, "I", v, 2, &n), f(s, "I", v, 0, &n)};
            });
            o.outputs = std::to_string(v[0]) + "," + std::to_string(n);
          }),
      twin<int(int, const char *, float *, int, int *)>(
          "TM_Get_Item_R4", TM_Get_Item_R4, TM_Get_Item_R4_c,
          [](auto f, Outcome &o) {
            float v[2] = {0, 0};
            int n = -1;
            over_peer(o, response(0, {0x3F, 0xC0, 0, 0}), [&](int s) {
              o.results = {f(s, "R", v, 2, &n), f(s, nullptr, v, 2, &n)};
            });
            o.outputs = show(v[0]) + std::to_string(n);
          }),
      twin<int(int, const char *, double *, int, int *)>(
          "TM_Get_Item_R8", TM_Get_Item_R8, TM_Get_Item_R8_c,
          [&](auto f, Outcome &o) {
            double v[2] = {0, 0};
            int n = -1;
            // The same two-value reply is read with room for two and then for one; `n` is what the
            // second call left.
            over_peer(o, r8_reply + r8_reply, [&](int s) {
              o.results = {f(s, "B", v, 2, &n), f(s, "B", v, 1, &n)};
            });
            o.outputs = show(v[0]) + show(v[1]) + std::to_string(n);
          }),
      twin<int(int, const char *, char *, int, int *)>(
          "TM_Get_Item_Char", TM_Get_Item_Char, TM_Get_Item_Char_c,
          [](auto f, Outcome &o) {
            char text[8] = "";
            int n = -1;
            over_peer(o, response(0, bytes("abc")), [&](int s) {
              o.results = {f(s, "M", text, 8, &n), f(s, "M", nullptr, 8, &n)};
            });
            o.outputs = std::string(text) + std::to_string(n);
          }),
      twin<int(int)>("TM_Noop", TM_Noop, TM_Noop_c, [](auto f, Outcome &o) {
        over_peer(o, response(0) + response(9), [&](int s) { o.results = {f(s), f(s)}; });
      }),
      twin<int(int)>("TM_Close", TM_Close, TM_Close_c, [](auto f, Outcome &o) {
        // A refusal still releases the descriptor.
        PeerPair pair;
        pair.play(response(3));
        o.results = {f(pair.client())};
        // Checked before the pair lets go of the descriptor, as this is the effect of the close
        // that the scenario compares.
        o.outputs = fd_is_open(pair.client()) ? "open" : "closed";
        // `TM_Close` has released the descriptor, so the pair must not close that number again
        // when it is destroyed.
        pair.forget_client();
        o.sent = pair.sent();
      }),
      twin<int(int, const char *, char *, int, int *)>(
          "TM_Help", TM_Help, TM_Help_c,
          [](auto f, Outcome &o) {
            char text[16] = "";
            int n = -1;
            over_peer(o, response(0, bytes("usage text")), [&](int s) {
              // The ten-character text fits the 16-byte buffer; the second call offers a size of
              // 0.
              o.results = {f(s, "usage", text, 16, &n), f(s, "usage", text, 0, &n)};
            });
            o.outputs = std::string(text) + std::to_string(n);
          }),
      twin<int(int, const char *, char *, int, int *)>(
          "TM_Error_Stack", TM_Error_Stack, TM_Error_Stack_c,
          [](auto f, Outcome &o) {
            char local[8] = "", remote[16] = "";
            int n1 = -1, n2 = -1;
            // The first reply answers the `TM_Select_Stream_c` call and the second the last `f`.
            // The first `f` has none of its own, so if it took one from the queue the later calls
            // would get the wrong replies.
            over_peer(o, response(12) + response(0, bytes("from server")), [&](int s) {
              o.results.push_back(f(s, "message", local, sizeof local, &n1));
              o.results.push_back(TM_Select_Stream_c(s, "x"));  // a server status
              o.results.push_back(f(s, "message", remote, sizeof remote, &n2));
            });
            o.outputs = std::string(local) + std::to_string(n1) + "|" + remote + std::to_string(n2);
          }),
      twin<int(double *)>("TM_UR8_from_Local_Time", TM_UR8_from_Local_Time, TM_UR8_from_Local_Time_c,
                          [](auto f, Outcome &o) {
                            double now = 0;
                            // The cast below drops the fraction of the day, so the moment between
                            // the two runs does not make them differ.
                            o.results = {f(&now), f(nullptr)};
                            // The clock moves: compare to the day.
                            o.outputs = std::to_string(static_cast<long>(now));
                          }),
      twin<int(double *, int, int, int, int, int, int, int)>(
          "TM_UR8_from_YMD", TM_UR8_from_YMD, TM_UR8_from_YMD_c,
          [](auto f, Outcome &o) {
            double u = 0;
            // The second call has month 13. `u` is read after it, so a value written on failure
            // would be compared too.
            o.results = {f(&u, 2024, 3, 1, 12, 0, 0, 500), f(&u, 2024, 13, 1, 0, 0, 0, 0)};
            o.outputs = show(u);
          }),
      twin<int(double, int *, int *, int *, int *, int *, int *, int *)>(
          "TM_UR8_to_YMD", TM_UR8_to_YMD, TM_UR8_to_YMD_c,
          [](auto f, Outcome &o) {
            int v[7] = {};
            o.results = {f(15400.75, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]),
                         f(15400.75, nullptr, &v[1], &v[2], &v[3], &v[4], &v[5], &v[6])};
            for (int x : v) o.outputs += std::to_string(x) + ",";
          }),
      twin<int(double *, int, int, int)>("TM_UR8_from_YDOY", TM_UR8_from_YDOY, TM_UR8_from_YDOY_c,
                                         [](auto f, Outcome &o) {
                                           double u = 0;
                                           // Both calls write to `u`, so the output reflects the
                                           // later one and the first is compared by its result
                                           // alone.
                                           o.results = {f(&u, 2024, 61, 1000), f(&u, 1970, 1, 0)};
                                           o.outputs = show(u);
                                         }),
      twin<int(double, int *, int *, int *)>("TM_UR8_to_YDOY", TM_UR8_to_YDOY, TM_UR8_to_YDOY_c,
                                             [](auto f, Outcome &o) {
                                               int y = 0, d = 0, ms = 0;
                                               o.results = {f(15400.5, &y, &d, &ms), f(15400.5, &y, nullptr, &ms)};
                                               o.outputs = std::to_string(y) + "," + std::to_string(d) + "," +
                                                           std::to_string(ms);
                                             }),
      twin<int(double *, const char *)>("TM_UR8_from_String_Absolute", TM_UR8_from_String_Absolute,
                                        TM_UR8_from_String_Absolute_c, [](auto f, Outcome &o) {
                                          double u = 0;
                                          o.results = {f(&u, "01-Mar-2024:12:00:00.250"), f(&u, "not a time")};
                                          o.outputs = show(u);
                                        }),
      twin<int(double, char *)>("TM_UR8_to_String_Absolute", TM_UR8_to_String_Absolute,
                                TM_UR8_to_String_Absolute_c, [](auto f, Outcome &o) {
                                  char text[TM_UR8_STRING_SIZE] = "";
                                  o.results = {f(15400.5, text), f(15400.5, nullptr)};
                                  o.outputs = text;
                                }),
      twin<int(double *, const char *)>("TM_UR8_from_String_Comparison", TM_UR8_from_String_Comparison,
                                        TM_UR8_from_String_Comparison_c, [](auto f, Outcome &o) {
                                          double u = 0;
                                          // The second string lacks the time of day; as above, `u`
                                          // is read after both calls.
                                          o.results = {f(&u, "2024-03-01 12:00:00"), f(&u, "2024-03-01")};
                                          o.outputs = show(u);
                                        }),
      twin<int(double, char *)>("TM_UR8_to_String_Comparison", TM_UR8_to_String_Comparison,
                                TM_UR8_to_String_Comparison_c, [](auto f, Outcome &o) {
                                  char text[TM_UR8_STRING_SIZE] = "";
                                  // The second value is far outside any calendar, and it gets the
                                  // same buffer, so whatever it leaves there is compared.
                                  o.results = {f(15400.25, text), f(-1.0e300, text)};
                                  o.outputs = text;
                                }),
      twin<int(double, char *)>("TM_UR8_to_String", TM_UR8_to_String, TM_UR8_to_String_c,
                                [](auto f, Outcome &o) {
                                  char text[TM_UR8_STRING_SIZE] = "";
                                  o.results = {f(15400.125, text), f(15400.125, nullptr)};
                                  o.outputs = text;
                                }),
      twin<int(double, char *)>("TM_UR8_to_String_Fr", TM_UR8_to_String_Fr, TM_UR8_to_String_Fr_c,
                                [](auto f, Outcome &o) {
                                  char text[TM_UR8_STRING_SIZE] = "";
                                  o.results = {f(15430.0, text), f(15430.0, nullptr)};
                                  o.outputs = text;
                                }),
  };
  // Fails when a pair is dropped from the table, which the loop alone would not notice. Change the
  // number together with the table.
  ASSERT_EQ(twins.size(), 29u);
  for (const Twin &t : twins) {
    // Each twin runs its whole scenario before the other starts. A mismatch does not end the loop,
    // so one run reports all differing pairs by name.
    Outcome suffixed = t.suffixed();
    Outcome plain = t.plain();
    EXPECT_EQ(plain, suffixed) << t.name;
    // Every scenario does something that can be told apart from a stub.
    EXPECT_FALSE(suffixed.results.empty()) << t.name;
    // One sign of work is enough: some output, some bytes sent, or an error other than the one
    // `observe` set. `TM_Set_Position`, for instance, has no output and passes by its request
    // bytes.
    EXPECT_TRUE(suffixed.outputs.size() + suffixed.sent.size() > 0 || suffixed.error != TM_ERR_SEND) << t.name;
  }
}

}  // namespace
}  // namespace brova::test
