// Stream, position, item, help and error-stack calls against a scripted
// peer: the exact request bytes, the decoding of replies and every failure.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "error/expect_error.h"
#include "peer.h"

namespace brova::test {
namespace {

// Drives the client calls over a PeerPair: a test queues replies with play(), calls through
// pair.client(), then compares pair.sent() with the exact frames expected. Replies are read in the
// order queued, so a script needs one for each call that gets as far as sending, and none for a
// call its argument checks refuse. A closing TM_Noop_c probes alignment, since bytes left over
// from an earlier reply would be read as its header. Tables of calls let one test body cover
// several similar functions. The error-stack tests also depend on the shared record in tmerrno and
// tme, which decides whether an answer comes from the client or the server.
constexpr std::uint8_t CMD_HELP = 1, CMD_ERROR_STACK = 2, CMD_STREAM = 4, CMD_FIND_EVENT = 5,
                       CMD_I4 = 6, CMD_R8 = 8, CMD_CHAR = 9, CMD_R4 = 12, CMD_GET_POSITION = 13,
                       CMD_SET_POSITION = 14, CMD_NOOP = 15, CMD_TIME_RANGE = 16;

TEST(Stream, SelectByNameSendsTheName) {
  PeerPair pair;
  // The replies are queued in call order. The last one carries status 2, which the fourth call
  // must return unchanged.
  pair.play(response(0) + response(0) + response(0) + response(2));
  EXPECT_EQ(TM_Select_Stream_c(pair.client(), "mag/2005-032.dat"), 0);
  // Only a name equal to the chooser's, letter case aside, is special.
  EXPECT_EQ(TM_Select_Stream_c(pair.client(), "choosers"), 0);
  EXPECT_EQ(TM_Select_Stream_c(pair.client(), "choose"), 0);
  EXPECT_EQ(TM_Select_Stream_c(pair.client(), "unknown"), 2);
  EXPECT_EQ(pair.sent(), request_frame(CMD_STREAM, bytes("mag/2005-032.dat")) +
                             request_frame(CMD_STREAM, bytes("choosers")) +
                             request_frame(CMD_STREAM, bytes("choose")) +
                             request_frame(CMD_STREAM, bytes("unknown")));
}

TEST(Stream, SelectByTimeRangeAndSetPositionSendBigEndianReals) {
  PeerPair pair;
  pair.play(response(0) + response(0) + response(0));
  EXPECT_EQ(TM_Select_Stream_TimeRange_c(pair.client(), 1.0, 2.0), 0);
  EXPECT_EQ(TM_Set_Position_c(pair.client(), -0.5), 0);
  EXPECT_EQ(TM_Find_Event_c(pair.client()), 0);
  // The two times travel back to back in argument order, 16 bytes without a separator. 1.0 is 3F
  // F0 followed by zeros and 2.0 is 40 followed by zeros. -0.5 has the sign bit set and the
  // exponent field 3FE, which gives BF E0.
  EXPECT_EQ(pair.sent(),
            request_frame(CMD_TIME_RANGE, {0x3F, 0xF0, 0, 0, 0, 0, 0, 0, 0x40, 0, 0, 0, 0, 0, 0, 0}) +
                request_frame(CMD_SET_POSITION, {0xBF, 0xE0, 0, 0, 0, 0, 0, 0}) + request_frame(CMD_FIND_EVENT));
}

TEST(Stream, GetPositionDecodesOneUr8) {
  PeerPair pair;
  // The exponent field of 41 D0 is 0x41D, or 1053. Less the bias of 1023 that leaves 30, and with
  // a zero fraction the value is 2^30 = 1073741824.
  pair.play(response(0, {0x41, 0xD0, 0, 0, 0, 0, 0, 0}));
  double position = 0;
  EXPECT_EQ(TM_Get_Position_c(pair.client(), &position), 0);
  EXPECT_EQ(position, 1073741824.0);
  EXPECT_EQ(pair.sent(), request_frame(CMD_GET_POSITION));
}

TEST(Stream, GetPositionRefusesReplyThatIsNotOneValue) {
  struct Case {
    std::size_t size;
    int code;
  } cases[] = {{0, TM_ERR_INCOMPLETE}, {4, TM_ERR_INCOMPLETE}, {16, TM_ERR_REPLY_TOO_LARGE}};
  for (const Case &c : cases) {
    PeerPair pair;
    // The second reply belongs to the TM_Noop_c below and must still be whole after the first one
    // is refused.
    pair.play(response(0, Bytes(c.size, 0x40)) + response(0));
    double position = 0;
    // A position is 8 bytes. Replies of 0 and 4 bytes fall short of it and count as incomplete,
    // while 16 bytes exceed the room for one value and get the other code.
    EXPECT_EQ(TM_Get_Position_c(pair.client(), &position), c.code) << c.size;
    EXPECT_EQ(tmerrno, c.code);
    EXPECT_EQ(TM_Noop_c(pair.client()), 0) << "connection must stay aligned after " << c.size << " bytes";
  }
  // This is the text left by the last case, the 16-byte reply. The successful TM_Noop_c after it
  // does not erase the message.
  EXPECT_STREQ(tme.message, "Response data too large for supplied buffer");
}

TEST(Stream, NullArgumentsAndOverlongNameSendNothing) {
  PeerPair pair;
  expect_error(TM_Select_Stream_c(pair.client(), nullptr), TM_ERR_NULL_ARGUMENT, "TM_Select_Stream Filename is NULL");
  expect_error(TM_Get_Position_c(pair.client(), nullptr), TM_ERR_NULL_ARGUMENT, "UR8 buffer is NULL");
  // One character more than the 256 that a request payload can hold.
  std::string name(257, 'n');
  expect_error(TM_Select_Stream_c(pair.client(), name.c_str()), TM_ERR_BAD_PARAMETER,
               "Variable length exceeds maximum number of characters.");
  EXPECT_TRUE(pair.sent().empty());

  // Exactly 256 bytes fill the payload and go out.
  name.pop_back();
  // Queued only now, because the refused calls above read no reply.
  pair.play(response(0));
  EXPECT_EQ(TM_Select_Stream_c(pair.client(), name.c_str()), 0);
  EXPECT_EQ(pair.sent(), request_frame(CMD_STREAM, bytes(name)));
}

// One numeric item member: its call, command and element size.
struct NumericItem {
  const char *name;
  std::uint8_t command;
  // Size of one value on the wire, in bytes. The failure test derives its bad reply sizes from it.
  std::size_t element;
  // Calls the member with a buffer of `size` values; returns the first value
  // as double in *first.
  std::function<int(int stream, const char *item, int size, int *length, double *first)> call;
};

// The order matters: NumericValuesArriveInHostOrder picks entries by index, 0 for I4, 1 for R4 and
// 2 for R8.
const NumericItem numeric_items[] = {
    {"I4", CMD_I4, 4,
     [](int s, const char *item, int size, int *length, double *first) {
       // At least one element is allocated so that data[0] exists even for a size of 0 or less,
       // while the call still receives the size as given. The vector starts zeroed, so *first is 0
       // when the call writes nothing.
       std::vector<int32_t> data(std::size_t(std::max(size, 1)));
       int rc = TM_Get_Item_I4_c(s, item, data.data(), size, length);
       *first = data[0];
       return rc;
     }},
    {"R4", CMD_R4, 4,
     [](int s, const char *item, int size, int *length, double *first) {
       std::vector<float> data(std::size_t(std::max(size, 1)));
       int rc = TM_Get_Item_R4_c(s, item, data.data(), size, length);
       *first = data[0];
       return rc;
     }},
    {"R8", CMD_R8, 8,
     [](int s, const char *item, int size, int *length, double *first) {
       std::vector<double> data(std::size_t(std::max(size, 1)));
       int rc = TM_Get_Item_R8_c(s, item, data.data(), size, length);
       *first = data[0];
       return rc;
     }},
};

TEST(Items, NumericValuesArriveInHostOrder) {
  struct Case {
    // Index into numeric_items.
    std::size_t member;
    Bytes data;
    // Expected length in values, not bytes: the 8-byte I4 reply counts as 2.
    int count;
    // Both int32_t and float convert to double without loss, so the test can compare exactly. FF
    // FF FF FE is -2 in two's complement, and 00 00 01 00 is 256.
    double first;
  } cases[] = {
      {0, {0xFF, 0xFF, 0xFF, 0xFE}, 1, -2},
      {0, {0x00, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00, 0x00}, 2, 256},
      {1, {0x3F, 0xC0, 0x00, 0x00}, 1, 1.5},
      {2, {0xBF, 0xE0, 0, 0, 0, 0, 0, 0}, 1, -0.5},
      {2, {}, 0, 0},
  };
  for (const Case &c : cases) {
    const NumericItem &m = numeric_items[c.member];
    PeerPair pair;
    pair.play(response(0, c.data));
    // Starts at -1 so that the 0 expected for the empty reply must have been written by the call.
    int length = -1;
    double first = 0;
    // The buffer has room for 4 values and no case sends more than 2, so a partly filled buffer
    // has to count as success.
    EXPECT_EQ(m.call(pair.client(), "Bx", 4, &length, &first), 0) << m.name;
    EXPECT_EQ(length, c.count) << m.name;
    if (c.count > 0) {
      EXPECT_EQ(first, c.first) << m.name;
    }
    EXPECT_EQ(pair.sent(), request_frame(m.command, bytes("Bx"))) << m.name;
  }
}

TEST(Items, PartialValueAndOversizedReplyFailWithLengthZero) {
  for (const NumericItem &m : numeric_items) {
    PeerPair pair;
    // For I4 the first reply is 6 bytes, which fits the 12-byte buffer but ends inside the second
    // value, so only the partial value can be at fault. The second is 16 bytes, four whole values
    // for a buffer of three. The third answers the TM_Noop_c.
    pair.play(response(0, Bytes(m.element + 2, 1)) + response(0, Bytes(m.element * 4, 1)) + response(0));
    int length = -1;
    double first;
    expect_error(m.call(pair.client(), "Bx", 3, &length, &first), TM_ERR_INCOMPLETE,
                 "Server returned incomplete set of bytes.");
    EXPECT_EQ(length, 0) << m.name;
    // Reset so that the zero checked next comes from the second failure and not from the first.
    length = -1;
    expect_error(m.call(pair.client(), "Bx", 3, &length, &first), TM_ERR_REPLY_TOO_LARGE,
                 "Response data too large for supplied buffer");
    EXPECT_EQ(length, 0) << m.name;
    EXPECT_EQ(TM_Noop_c(pair.client()), 0) << m.name;
  }
}

// Every item call, with a way to pass null for each of its pointers.
struct ItemCall {
  const char *name;
  // When data is false the adapter passes null in place of its local buffer; item and length are
  // handed on as they are. The buffers hold 4 elements, so size must not exceed 4 when data is
  // true.
  std::function<int(int stream, const char *item, bool data, int size, int *length)> call;
};

const ItemCall item_calls[] = {
    {"I4", [](int s, const char *i, bool d, int n, int *l) { int32_t b[4]; return TM_Get_Item_I4_c(s, i, d ? b : nullptr, n, l); }},
    {"R4", [](int s, const char *i, bool d, int n, int *l) { float b[4]; return TM_Get_Item_R4_c(s, i, d ? b : nullptr, n, l); }},
    {"R8", [](int s, const char *i, bool d, int n, int *l) { double b[4]; return TM_Get_Item_R8_c(s, i, d ? b : nullptr, n, l); }},
    {"Char", [](int s, const char *i, bool d, int n, int *l) { char b[4]; return TM_Get_Item_Char_c(s, i, d ? b : nullptr, n, l); }},
};

TEST(Items, ArgumentChecksComeFirstInOrderAndSendNothing) {
  PeerPair pair;
  std::string long_name(257, 'i');
  for (const ItemCall &c : item_calls) {
    SCOPED_TRACE(c.name);
    int length = 5;
    // Each call here still carries the faults that the following ones test. This one has a null
    // item, null data, a null length and size 0, yet must report the item. Mending one fault at a
    // time fixes the order as item, data, length, then size.
    expect_error(c.call(pair.client(), nullptr, false, 0, nullptr), TM_ERR_NULL_ARGUMENT, "itemname string is NULL");
    expect_error(c.call(pair.client(), "Bx", false, 0, nullptr), TM_ERR_NULL_ARGUMENT, "Data buffer is NULL");
    expect_error(c.call(pair.client(), "Bx", true, 0, nullptr), TM_ERR_NULL_ARGUMENT, "Length buffer is NULL");
    for (int size : {0, -1}) {
      expect_error(c.call(pair.client(), "Bx", true, size, &length), TM_ERR_BAD_SIZE,
                   "Size of buffer must be a positive integer.");
    }
    expect_error(c.call(pair.client(), long_name.c_str(), true, 4, &length), TM_ERR_BAD_PARAMETER,
                 "Variable length exceeds maximum number of characters.");
    EXPECT_EQ(length, 0) << "the count is cleared before the request";
  }
  // All entries share one connection, so this single check covers every call made in the loop.
  EXPECT_TRUE(pair.sent().empty());
}

TEST(Items, CharReturnsTextWithNul) {
  PeerPair pair;
  pair.play(response(0, bytes("abc")) + response(0) + response(0, bytes("a")) + response(0));
  char text[10];
  // Filled with 'x' so that the NUL found at index 3 must have been written by the call.
  std::memset(text, 'x', sizeof text);
  int length = 0;
  EXPECT_EQ(TM_Get_Item_Char_c(pair.client(), "mode", text, 10, &length), 0);
  EXPECT_EQ(std::string(text, 4), std::string("abc\0", 4));
  // The length counts the NUL: 3 characters received and 1 added.
  EXPECT_EQ(length, 4);

  // Size 1 leaves room for the NUL only.
  EXPECT_EQ(TM_Get_Item_Char_c(pair.client(), "mode", text, 1, &length), 0);
  EXPECT_EQ(text[0], '\0');
  EXPECT_EQ(length, 1);
  // With size 1 the room for characters is 1 - 1 = 0, so even the single byte "a" is refused. Item
  // text is not cut to fit, unlike the error stack's local answers.
  EXPECT_EQ(TM_Get_Item_Char_c(pair.client(), "mode", text, 1, &length), TM_ERR_REPLY_TOO_LARGE);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(TM_Noop_c(pair.client()), 0);
  EXPECT_EQ(pair.sent(), request_frame(CMD_CHAR, bytes("mode")) + request_frame(CMD_CHAR, bytes("mode")) +
                             request_frame(CMD_CHAR, bytes("mode")) + request_frame(CMD_NOOP));
}

// The text calls share their checks; each has its own message for the
// request text.
struct TextCall {
  const char *name;
  const char *null_request_message;
  // Both functions have this exact signature, so the table can hold plain pointers and needs no
  // adapters.
  int (*call)(int, const char *, char *, int, int *);
};

const TextCall text_calls[] = {
    {"help", "Command string is NULL", TM_Help_c},
    {"error stack", "Request string is NULL", TM_Error_Stack_c},
};

TEST(HelpAndErrorStack, ArgumentChecksSendNothing) {
  PeerPair pair;
  char buffer[8];
  int length = 3;
  for (const TextCall &c : text_calls) {
    SCOPED_TRACE(c.name);
    expect_error(c.call(pair.client(), nullptr, buffer, 8, &length), TM_ERR_NULL_ARGUMENT, c.null_request_message);
    expect_error(c.call(pair.client(), "x", nullptr, 8, &length), TM_ERR_NULL_ARGUMENT, "Buffer pointer is NULL");
    expect_error(c.call(pair.client(), "x", buffer, 8, nullptr), TM_ERR_NULL_ARGUMENT, "Length pointer is NULL");
    expect_error(c.call(pair.client(), "x", buffer, 0, &length), TM_ERR_BAD_SIZE,
                 "Size of buffer must be a positive integer.");
  }
  // An overlong request text is refused before it is sent (server path).
  std::string topic(300, 't');
  tmerrno = 0;
  expect_error(TM_Help_c(pair.client(), topic.c_str(), buffer, 8, &length), TM_ERR_BAD_PARAMETER,
               "Variable length exceeds maximum number of characters.");
  // The refused help call has set tmerrno again, and TM_Error_Stack_c answers from the local
  // record while it is set. Clearing it selects the server path, where the length of the text is
  // checked.
  tmerrno = 0;
  expect_error(TM_Error_Stack_c(pair.client(), topic.c_str(), buffer, 8, &length), TM_ERR_BAD_PARAMETER,
               "Variable length exceeds maximum number of characters.");
  EXPECT_TRUE(pair.sent().empty());
}

TEST(Help, AnswerFillsBufferExactly) {
  PeerPair pair;
  // The longest answer a buffer of 262144 can take, since one byte is kept for the NUL. The
  // distinct first and last bytes reveal a shifted or shortened copy.
  Bytes answer(262143, 'h');
  answer.front() = 'H';
  answer.back() = '!';
  Bytes script = response(0, answer) + response(0, bytes("xy"));
  // Written from a second thread because a reply this large can exceed the socket's buffering.
  // Writing it here could block before the call that reads it has started.
  ScriptThread writer([&] { write_all(pair.peer(), script); });
  std::vector<char> buffer(262144);
  int length = 0;
  EXPECT_EQ(TM_Help_c(pair.client(), "usage", buffer.data(), 262144, &length), 0);
  EXPECT_EQ(length, 262144);
  EXPECT_EQ(buffer[0], 'H');
  EXPECT_EQ(buffer[262142], '!');
  EXPECT_EQ(buffer[262143], '\0');
  // An answer longer than size - 1 is consumed and refused.
  EXPECT_EQ(TM_Help_c(pair.client(), "usage", buffer.data(), 2, &length), TM_ERR_REPLY_TOO_LARGE);
  EXPECT_EQ(length, 0);
  // The writer must be finished before play() below writes to the same peer socket, or their bytes
  // could mix. It can finish because both of its replies have been consumed by now.
  writer.join();
  pair.play(response(0));
  EXPECT_EQ(TM_Noop_c(pair.client()), 0);
  // Each help frame is 10 bytes: a 4-byte length word, the command byte and the 5 letters of
  // "usage". The no-op frame adds 5.
  EXPECT_EQ(read_n(pair.peer(), 2 * 10 + 5), request_frame(CMD_HELP, bytes("usage")) +
                                                 request_frame(CMD_HELP, bytes("usage")) + request_frame(CMD_NOOP));
}

// The local path reads the record without a request and without changing
// it; a text longer than the buffer is cut to size - 1 characters and the
// reported length is then the size.
TEST(ErrorStack, LocalPathAnswersFromTheRecordWithoutRequest) {
  PeerPair pair;
  // Sets the record that sends the following queries down the local path.
  gseerror(TM_ERR_RECEIVE, "Server closed connection.");
  struct Case {
    const char *selector;
    int size;
    std::string text;
    // Counts the NUL: "-1203" gives 5 + 1 = 6. With size 10 the message is cut to 9 characters and
    // 10 is reported, and with size 1 only the NUL fits.
    int length;
  } cases[] = {
      {"code", 64, "-1203", 6},
      {"message", 64, "Server closed connection.", 26},
      {"message", 10, "Server cl", 10},
      {"code", 1, "", 1},
  };
  char buffer[64];
  int length = -1;
  for (const Case &c : cases) {
    EXPECT_EQ(TM_Error_Stack_c(pair.client(), c.selector, buffer, c.size, &length), 0);
    EXPECT_EQ(std::string(buffer), c.text) << c.selector << " " << c.size;
    EXPECT_EQ(length, c.length) << c.selector << " " << c.size;
  }
  // The wording of these two texts is left open. They only have to be non-empty, with a length
  // that agrees with the string.
  for (const char *field : {"name", "description"}) {
    EXPECT_EQ(TM_Error_Stack_c(pair.client(), field, buffer, sizeof buffer, &length), 0);
    EXPECT_GT(length, 1) << field;
    EXPECT_EQ(std::strlen(buffer) + 1, std::size_t(length)) << field;
  }
  // Selectors compare exactly; others give nothing and touch nothing.
  for (const char *selector : {"Name", "codes", ""}) {
    std::memset(buffer, 'z', sizeof buffer);
    EXPECT_EQ(TM_Error_Stack_c(pair.client(), selector, buffer, sizeof buffer, &length), 0);
    // The call succeeds with length 0, which sets an unknown selector apart from a text cut to
    // nothing, where the length is 1.
    EXPECT_EQ(length, 0) << selector;
    EXPECT_EQ(buffer[0], 'z') << selector;
  }
  EXPECT_TRUE(pair.sent().empty());
  // Reading must leave the record as it was, because a cleared tmerrno would send the next query
  // to the server.
  EXPECT_EQ(tmerrno, TM_ERR_RECEIVE);
  EXPECT_STREQ(tme.message, "Server closed connection.");
}

TEST(ErrorStack, ServerPathAfterServerStatus) {
  PeerPair pair;
  // An older local failure is put in place first. The status reply to the stream call has to clear
  // it, otherwise the query below would return this stale message instead of the server's text.
  gseerror(TM_ERR_RECEIVE, "Server closed connection.");
  pair.play(response(12) + response(0, bytes("no such stream")));
  EXPECT_EQ(TM_Select_Stream_c(pair.client(), "missing"), 12);
  char buffer[64];
  int length = 0;
  EXPECT_EQ(TM_Error_Stack_c(pair.client(), "message", buffer, sizeof buffer, &length), 0);
  EXPECT_STREQ(buffer, "no such stream");
  EXPECT_EQ(length, 15);
  EXPECT_EQ(pair.sent(), request_frame(CMD_STREAM, bytes("missing")) + request_frame(CMD_ERROR_STACK, bytes("message")));

  // A failure of the server path's own exchange switches to the local path.
  pair.end_output();
  // The peer's output has ended, so the request goes out but no reply follows. That failure is
  // recorded locally, and the next query is answered from the record without needing the
  // connection.
  EXPECT_EQ(TM_Error_Stack_c(pair.client(), "message", buffer, sizeof buffer, &length), TM_ERR_RECEIVE);
  EXPECT_EQ(TM_Error_Stack_c(pair.client(), "code", buffer, sizeof buffer, &length), 0);
  EXPECT_STREQ(buffer, "-1203");
}

}  // namespace
}  // namespace brova::test
