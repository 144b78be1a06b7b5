// Recorded link sessions and their golden transcripts, as text.
//
// A session file is a header of "key: value" lines (which client, what was
// done, when and how it was recorded, the fields that vary and are masked),
// then "frames:" and one request frame per line in hex, with its code named
// in a comment after '#'. A line "connection" starts a new client
// connection. Blank lines and lines starting with '#' are comments.
//
// A transcript is what a replay produced, one block per request: the
// request's code, then every frame the daemon wrote for it (replies to this
// client, events to every client), each with its payload as a hex dump.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace link_session {

using Bytes = std::vector<uint8_t>;

// Bytes of every frame with this code (reply or event) that vary from run
// to run and are shown as "..": payload offset and length.
struct mask_t {
  uint16_t code = 0;
  int offset = 0;
  int length = 0;
  std::string why;
};

struct session_t {
  std::string client;
  std::string did;
  std::string recorded;
  std::vector<mask_t> masks;
  // Frames per connection, in the order sent.
  std::vector<std::vector<Bytes>> connections;
};

// "CODE OFFSET LENGTH why" as in a session's mask line; false when malformed.
bool parse_mask(const std::string& text, mask_t* out);

// The name of a command, reply or event code ("get_status", "reply
// get_status", "status event"), or "unknown".
std::string code_name(uint16_t code);

std::string to_hex(const uint8_t* data, size_t len);

// Parses a session file's text; false with a message naming the line when
// it is malformed (a frame that is not whole, checked and alone on its
// line, an unknown header key, a bad mask, no frames).
bool parse_session(const std::string& text, session_t* out, std::string* error);

// The session's text: header, then the frames, each named.
std::string format_session(const session_t& s);

// One frame the daemon wrote, as captured.
struct output_t {
  Bytes frame;
  bool event = false;     // sent to every client through the broadcast registry
  bool delivered = true;  // an event: let through by this client's event filter
};

struct exchange_t {
  Bytes request;
  std::vector<output_t> outputs;
};

// The transcript of one replay: exchanges per connection, masks applied.
std::string format_transcript(const session_t& s, const std::vector<std::vector<exchange_t>>& runs);

} // namespace link_session
