// Frames, command codes and the server's status words.
#pragma once

#include <cstddef>
#include <cstdint>

namespace brova::server {

// A request frame: 4-byte length N (command byte + payload), command, payload.
inline constexpr size_t kMaxPayload = 256;
inline constexpr uint32_t kMaxRequestLength = kMaxPayload + 1;
// A response: 4-byte length N (status word + data), status, data.
inline constexpr size_t kMaxReplyData = 0xFFFFFFFFull - 4;

// The command codes. They mirror the client's command table (TM_CMD_* in
// client/core/frame.h), code for code; the server keeps its own copy, as it
// shares no code with the client, so a code changed there must change here.
// Session::handle dispatches on them.
enum Command : uint8_t {
  kCmdHelp = 1,
  kCmdErrorStack = 2,
  kCmdDomain = 3,
  kCmdStream = 4,
  kCmdFindEvent = 5,
  kCmdGetItemI4 = 6,
  kCmdGetItemR8 = 8,
  kCmdGetItemChar = 9,
  kCmdClose = 11,
  kCmdGetItemR4 = 12,
  kCmdGetPosition = 13,
  kCmdSetPosition = 14,
  kCmdNoop = 15,
  kCmdTimeRange = 16,
  kCmdConnectThreaded = 21,
  kCmdConnect = 22,
};

// Status words of failed requests. A failed request gets a response with one
// of these and no data; the error stack (command 2) then describes it.
enum Status : int32_t {
  kOk = 0,
  kBadRequest = 1,         // payload of the wrong size or empty where a text is needed
  kRequestTooLarge = 2,    // length word above 257; the connection is closed
  kUnknownCommand = 3,
  kNotSetUp = 4,           // a request before the set-up command
  kBadSetup = 5,           // set-up command out of place or malformed
  kBadConnectionId = 6,    // unknown or expired connection identifier; connection closed
  kReplyTooLarge = 7,      // the reply would not fit a response's 32-bit length word
  kBadDomain = 10,         // domain string not ".8483" and four names
  kUnknownDomain = 11,
  kNoDomain = 12,          // stream request before a domain was selected
  kUnknownStream = 20,
  kBadStreamName = 21,     // name with "..", hidden or otherwise unusable parts
  kNotAStream = 22,        // the name is a folder
  kCorruptStream = 23,     // file not in the stream format, or changed under the server
  kNoStream = 24,          // event or position request before a stream was selected
  kBadTimeRange = 25,      // start after end, or not a number
  kNoDataInRange = 26,
  kNoMoreEvents = 30,
  kNoEvent = 31,           // item request before an event was found
  kBadTime = 32,           // position not a finite number
  kUnknownItem = 40,
  kWrongType = 41,         // text item read as numbers or numbers read as text
  kUnknownTopic = 50,
  kUnknownSelector = 51,
  kUnknownDirectory = 52,  // chooser URL that names no folder
};

struct StatusInfo {
  int32_t code;
  const char* name;
  const char* description;
};

// The table of status words with their names and descriptions.
const StatusInfo& status_info(int32_t code);

}  // namespace brova::server
