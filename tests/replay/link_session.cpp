/*
 * Turns link sessions to and from text and renders the daemon's answers as a readable transcript.
 * parse_session reads "key: value" header lines up to "frames:", then one hex frame per line, with
 * each "connection" line starting a new connection; every frame must pass frame_fault.
 * format_session writes that same layout, adding each frame's label after "#", which parse_session
 * strips. format_transcript lists each request with the frames it produced, names codes through
 * code_name's tables, and blanks the payload bytes the session's masks cover.
 */
#include "link_session.h"

#include "link/r52_codes.h"
#include "link/rlk_frame.h"

#include <cstdio>
#include <cstring>
#include <sstream>

namespace link_session {

namespace {

struct name_t {
  uint16_t code;
  const char* name;
};

// Maps command codes to the names used in frame labels. code_name also uses it to name replies.
const name_t command_names[] = {
    {R52_CMD_GET_VERSIONS, "get_versions"},
    {R52_CMD_GET_TIME, "get_time"},
    {R52_CMD_SET_TIME, "set_time"},
    {R52_CMD_GET_SERIAL, "get_serial"},
    {R52_CMD_GET_MODEL_REV, "get_model_rev"},
    {R52_CMD_SET_GUI_SERIAL, "set_gui_serial"},
    {R52_CMD_GET_DATE, "get_date"},
    {R52_CMD_SET_DATE, "set_date"},
    {R52_CMD_GET_EVENT_FILTER, "get_event_filter"},
    {R52_CMD_SET_EVENT_FILTER, "set_event_filter"},
    {R52_CMD_GET_INHIBITION, "get_inhibition"},
    {R52_CMD_SET_INHIBITION, "set_inhibition"},
    {R52_CMD_RESTART, "restart"},
    {R52_CMD_SETUP_DISPLAY, "setup_display"},
    {R52_CMD_EMULATE_KEY, "emulate_key"},
    {R52_CMD_ERASE_EXT_FLASH, "erase_ext_flash"},
    {R52_CMD_READ_EXT_FLASH, "read_ext_flash"},
    {R52_CMD_WRITE_EXT_FLASH, "write_ext_flash"},
    {R52_CMD_FLASH_FW, "flash_fw"},
    {R52_CMD_SET_SERIAL, "set_serial"},
    {R52_CMD_SET_MODEL_REV, "set_model_rev"},
    {R52_CMD_GET_PARAMS, "get_params"},
    {R52_CMD_SET_PARAMS, "set_params"},
    {R52_CMD_GET_STATUS, "get_status"},
    {R52_CMD_GET_GPS_POWER, "get_gps_power"},
    {R52_CMD_SET_GPS_POWER, "set_gps_power"},
    {R52_CMD_SET_STATUS, "set_status"},
    {R52_CMD_REACQUIRE_BACKGROUND, "reacquire_background"},
    {R52_CMD_CONFIRM_ALARMS, "confirm_alarms"},
    {R52_CMD_SET_DEFAULT_PARAMS, "set_default_params"},
    {R52_CMD_LOAD_DEFAULT_PARAMS, "load_default_params"},
    {R52_CMD_SET_LEDS, "set_leds"},
    {R52_CMD_GET_LEDS, "get_leds"},
    {R52_CMD_START_CS_STAB_ACC_SPECTRUM, "start_cs_stab_acc_spectrum"},
    {R52_CMD_STOP_CS_STAB_ACC_SPECTRUM, "stop_cs_stab_acc_spectrum"},
    {R52_CMD_CLEAR_ACCUMULATED_SPECTRUM, "clear_accumulated_spectrum"},
    {R52_CMD_START_ACCUMULATED_SPECTRUM, "start_accumulated_spectrum"},
    {R52_CMD_STOP_ACCUMULATED_SPECTRUM, "stop_accumulated_spectrum"},
    {R52_CMD_START_ASSAY_ACC_SPECTRUM, "start_assay_acc_spectrum"},
    {R52_CMD_STOP_ASSAY_ACC_SPECTRUM, "stop_assay_acc_spectrum"},
    {R52_CMD_RECORD_SURVEY, "record_survey"},
    {R52_CMD_DELETE_RECORD_ID, "delete_record_id"},
    {R52_CMD_STORE_ASSAY, "store_assay"},
    {R52_CMD_ASSIGN_NOTE, "assign_note"},
    {R52_CMD_GET_MEMORY_USAGE, "get_memory_usage"},
    {R52_CMD_SAVE_CALIB_LOG, "save_calib_log"},
    {R52_CMD_CHECK_CALIB_DATE, "check_calib_date"},
    {R52_CMD_START_RECORD_AUDIO, "start_record_audio"},
    {R52_CMD_STOP_RECORD_AUDIO, "stop_record_audio"},
    {R52_CMD_PLAY_AUDIO, "play_audio"},
    {R52_CMD_STOP_AUDIO, "stop_audio"},
    {R52_CMD_PREPARE_NOTE_DB, "prepare_note_db"},
    {R52_CMD_GET_CALIBRATION_METHOD_NAMES, "get_calibration_method_names"},
    {R52_CMD_GET_CALIBRATION_METHODS, "get_calibration_methods"},
    {R52_CMD_SAVE_CALIBRATION_METHODS, "save_calibration_methods"},
    {R52_CMD_SAVE_CALIBRATION_SPECT, "save_calibration_spect"},
    {R52_CMD_UPLOAD_CALIBRATION_SPECTRUM, "upload_calibration_spectrum"},
    {R52_CMD_DOWNLOAD_CALIBRATION_SPECTRUM, "download_calibration_spectrum"},
    {R52_CMD_POWER_OFF, "power_off"},
    {R52_CMD_WELCOME, "welcome"},
    {R52_CMD_TX_BUFF_INFO, "tx_buff_info"},
    {R52_CMD_TX_BUFF_PREPARE, "tx_buff_prepare"},
    {R52_CMD_TX_BUFF_GET, "tx_buff_get"},
    {R52_CMD_SET_ADC_PARAM, "set_adc_param"},
    {R52_CMD_GET_MOTION_SENSOR_DATA, "get_motion_sensor_data"},
    {R52_CMD_GET_USB_GADGET_LIST, "get_usb_gadget_list"},
    {R52_CMD_GET_WIFI_IPV4_LIST, "get_wifi_ipv4_list"},
    {R52_CMD_GET_WIFI_IPV6_LIST, "get_wifi_ipv6_list"},
    {R52_CMD_CONNECT_WIFI, "connect_wifi"},
    {R52_CMD_SET_WIFI, "set_wifi"},
    {R52_CMD_SET_PASSPHRASE, "set_passphrase"},
    {R52_CMD_SET_IPV4, "set_ipv4"},
    {R52_CMD_SET_IPV6, "set_ipv6"},
    {R52_CMD_SEND_ASSAY_RESULTS, "send_assay_results"},
    {R52_CMD_SIMULATE_ALARM, "simulate_alarm"},
    {R52_CMD_DISCOVERY_ANNOUNCE, "discovery_announce"},
    {R52_CMD_DISCOVERY_REQUEST, "discovery_request"},
};

const name_t event_names[] = {
    {R52_EVT_SPECTRUM, "spectrum event"},     {R52_EVT_KEYBOARD, "keyboard event"},
    {R52_EVT_GAMMA_20HZ, "gamma 20 Hz event"}, {R52_EVT_TOTAL, "totals event"},
    {R52_EVT_ADC_RAW_DATA, "adc raw data event"}, {R52_EVT_STATUS, "status event"},
    {R52_EVT_LIGHT_SENSOR, "light sensor event"}, {R52_EVT_ALARM, "alarm event"},
    {R52_EVT_PROGRESS, "progress event"},     {R52_EVT_CONNMAN, "network manager event"},
    {R52_EVT_ASSAY_RESULTS, "assay results event"}, {R52_EVT_CS_STAB, "Cs stabilisation event"},
};

// Linear search that returns the first entry with the code, or nullptr when there is none.
const char* find(const name_t* table, size_t n, uint16_t code) {
  for (size_t i = 0; i < n; ++i)
    if (table[i].code == code) return table[i].name;
  return nullptr;
}

// Little-endian 16-bit read: bytes 34 12 give 0x1234. Offset 4 holds a frame's code, 6 its length,
// and 8 its status.
uint16_t u16(const uint8_t* p) { return (uint16_t)(p[0] | p[1] << 8); }

// Why the bytes are not exactly one whole, checked frame; empty when they are.
std::string frame_fault(const Bytes& f) {
  // Checks run in order and the first failure is reported. The header must XOR to zero over all
  // RLK_HEADER_SIZE bytes, so it holds its own checksum byte. The length at offset 6 counts every
  // byte after the header, including a final checksum byte that makes the payload XOR to zero.
  if (f.size() < RLK_HEADER_SIZE + 1) return "shorter than a frame";
  if (memcmp(f.data(), RLK_SYNC, 4) != 0) return "no \"BRNO\" at its start";
  uint8_t x = 0;
  for (int i = 0; i < RLK_HEADER_SIZE; ++i) x ^= f[i];
  if (x != 0) return "header checksum wrong";
  // For example, a length of 5 requires exactly RLK_HEADER_SIZE + 5 bytes.
  if ((size_t)u16(f.data() + 6) + RLK_HEADER_SIZE != f.size())
    return "length field says " + std::to_string(u16(f.data() + 6) + RLK_HEADER_SIZE) + " bytes, " +
           std::to_string(f.size()) + " present";
  x = 0;
  for (size_t i = RLK_HEADER_SIZE; i < f.size(); ++i) x ^= f[i];
  if (x != 0) return "payload checksum wrong";
  return "";
}

// Only spaces, tabs and carriage returns are removed. An all-blank string gives "".
std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

// Digits may be either case. An odd length or a non-hex character returns false, and out keeps the
// bytes parsed before it. An empty string gives true and no bytes.
bool parse_hex(const std::string& s, Bytes* out) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out->clear();
  if (s.size() % 2) return false;
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = nibble(s[i]), lo = nibble(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back((uint8_t)(hi << 4 | lo));
  }
  return true;
}

// The decimal code followed by its name.
std::string frame_label(uint16_t code) { return std::to_string(code) + " " + code_name(code); }

// Rows of 16 bytes with their offset and printable text; a run of rows
// equal to the one before is shown as one "*" (the last row always shows).
// Masked bytes read "..".
void dump(std::ostringstream& out, const uint8_t* p, size_t n, const std::vector<bool>& masked) {
  std::string prev;
  bool starred = false;
  // Short last rows are padded with spaces so the text column stays aligned. An extra space after
  // the eighth byte splits each row into two halves.
  for (size_t row = 0; row < n; row += 16) {
    std::string hex, text;
    char b[24];
    for (size_t i = row; i < row + 16; ++i) {
      if (i < n && masked[i]) {
        hex += " ..";
        text += '~';
      } else if (i < n) {
        snprintf(b, sizeof b, " %02x", p[i]);
        hex += b;
        text += p[i] >= 0x20 && p[i] < 0x7f ? (char)p[i] : '.';
      } else {
        hex += "   ";
      }
      if (i == row + 7) hex += ' ';
    }
    std::string line = hex + "  |" + text + "|";
    // The last row is printed even when it repeats, so the dump always ends with its final offset.
    bool last = row + 16 >= n;
    if (line == prev && !last) {
      if (!starred) out << "  *\n";
      starred = true;
      continue;
    }
    starred = false;
    prev = line;
    // The row offset as four hex digits, so row 32 prints "0020".
    snprintf(b, sizeof b, "%04zx", row);
    out << "  " << b << " " << line << "\n";
  }
}

} // namespace

// For example, "300 4 8 clock time" gives code 300, offset 4, length 8 and why "clock time". Code
// 0, negative values and values above 65535 are refused. Whatever follows the three numbers,
// trimmed, becomes why, which may be empty.
bool parse_mask(const std::string& v, mask_t* m) {
  std::istringstream in(v);
  long code = -1, offset = -1, length = -1;
  if (!(in >> code >> offset >> length)) return false;
  if (code < 1 || code > 65535 || offset < 0 || offset > 65535 || length < 1 || length > 65535) return false;
  m->code = (uint16_t)code;
  m->offset = (int)offset;
  m->length = (int)length;
  std::getline(in, m->why);
  m->why = trim(m->why);
  return true;
}

// Command names are tried first, then event names. A code above R52_REPLY_OFFSET that is in
// neither table is named "reply" plus the command at code minus R52_REPLY_OFFSET.
std::string code_name(uint16_t code) {
  if (const char* n = find(command_names, sizeof command_names / sizeof *command_names, code)) return n;
  if (const char* n = find(event_names, sizeof event_names / sizeof *event_names, code)) return n;
  if (code > R52_REPLY_OFFSET)
    if (const char* n =
            find(command_names, sizeof command_names / sizeof *command_names, (uint16_t)(code - R52_REPLY_OFFSET)))
      return std::string("reply ") + n;
  return "unknown";
}

// Two lowercase digits per byte with no separators, the form parse_hex reads back.
std::string to_hex(const uint8_t* data, size_t len) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(len * 2);
  for (size_t i = 0; i < len; ++i) {
    s += digits[data[i] >> 4];
    s += digits[data[i] & 15];
  }
  return s;
}

// Blank lines and lines starting with "#" are skipped everywhere. Errors read "line N: why", and
// checks after the loop report the last line's number.
bool parse_session(const std::string& text, session_t* out, std::string* error) {
  *out = session_t{};
  std::istringstream in(text);
  std::string line;
  int number = 0;
  bool in_frames = false;
  auto fail = [&](const std::string& why) {
    *error = "line " + std::to_string(number) + ": " + why;
    return false;
  };
  while (std::getline(in, line)) {
    ++number;
    std::string t = trim(line);
    if (t.empty() || t[0] == '#') continue;
    // Before "frames:", every line must be a header. After it, a "key: value" line is read as hex
    // and rejected.
    if (!in_frames) {
      size_t colon = t.find(':');
      if (colon == std::string::npos) return fail("a header line is \"key: value\"");
      std::string key = t.substr(0, colon), value = trim(t.substr(colon + 1));
      if (key == "client")
        out->client = value;
      else if (key == "did")
        out->did = value;
      else if (key == "recorded")
        out->recorded = value;
      else if (key == "mask") {
        mask_t m;
        if (!parse_mask(value, &m)) return fail("a mask is \"CODE OFFSET LENGTH why\"");
        out->masks.push_back(m);
      } else if (key == "frames") {
        // "frames:" opens the first connection. Each "connection" line below opens another, which
        // may stay empty.
        in_frames = true;
        out->connections.emplace_back();
      } else {
        return fail("unknown header key \"" + key + "\"");
      }
      continue;
    }
    if (t == "connection") {
      out->connections.emplace_back();
      continue;
    }
    Bytes f;
    // Text from "#" onwards is the label format_session adds and is ignored.
    if (!parse_hex(trim(t.substr(0, t.find('#'))), &f)) return fail("a frame is an even number of hex digits");
    std::string fault = frame_fault(f);
    if (!fault.empty()) return fail("not one whole frame: " + fault);
    out->connections.back().push_back(std::move(f));
  }
  if (!in_frames) return fail("no \"frames:\" line");
  size_t frames = 0;
  for (auto& c : out->connections) frames += c.size();
  if (frames == 0) return fail("no frames");
  // A session also needs at least one frame in all, and a non-empty client, did and recorded.
  if (out->client.empty() || out->did.empty() || out->recorded.empty())
    return fail("the header names the client, what was done and when it was recorded");
  return true;
}

std::string format_session(const session_t& s) {
  std::ostringstream out;
  out << "# A recorded link session: the frames a client sent, replayed by\n"
         "# tests/replay against the golden file of the same name.\n";
  out << "client: " << s.client << "\n";
  out << "did: " << s.did << "\n";
  out << "recorded: " << s.recorded << "\n";
  // why is preceded by a space only when present, so an empty why leaves no trailing space.
  if (s.masks.empty()) out << "# No field varies from one replay to the next: nothing is masked.\n";
  for (const mask_t& m : s.masks)
    out << "mask: " << m.code << " " << m.offset << " " << m.length << (m.why.empty() ? "" : " ") << m.why << "\n";
  out << "frames:\n";
  for (size_t c = 0; c < s.connections.size(); ++c) {
    // "connection" goes only between connections, since "frames:" already opened the first when
    // read back.
    if (c > 0) out << "connection\n";
    for (const Bytes& f : s.connections[c])
      out << to_hex(f.data(), f.size()) << "  # " << frame_label(u16(f.data() + 4)) << "\n";
  }
  return out.str();
}

// runs holds one list of exchanges per connection, in the session's order.
std::string format_transcript(const session_t& s, const std::vector<std::vector<exchange_t>>& runs) {
  std::ostringstream out;
  out << "# What the daemon answers to the frames of the session of the same\n"
         "# name: \">\" a request, \"<\" a frame written to this client, \"<<\" an\n"
         "# event written to every client (\"not delivered\": this client's event\n"
         "# filter is 0). Payloads in hex; \"..\" marks bytes the session masks.\n";
  for (size_t c = 0; c < runs.size(); ++c) {
    out << "\n=== connection " << c + 1 << "\n";
    for (const exchange_t& x : runs[c]) {
      const Bytes& r = x.request;
      // The payload size excludes the header and the final checksum byte.
      out << "\n> " << frame_label(u16(r.data() + 4)) << ", " << r.size() - RLK_HEADER_SIZE - 1 << " bytes\n";
      if (x.outputs.empty()) out << "  (no reply)\n";
      for (const output_t& o : x.outputs) {
        const Bytes& f = o.frame;
        std::string fault = frame_fault(f);
        // A frame that fails frame_fault is shown as raw hex, since its fields cannot be read.
        if (!fault.empty()) {
          out << (o.event ? "<< " : "< ") << "damaged frame (" << fault << "): " << to_hex(f.data(), f.size())
              << "\n";
          continue;
        }
        uint16_t code = u16(f.data() + 4);
        size_t n = f.size() - RLK_HEADER_SIZE - 1;
        // The error byte is at offset 10 and the status is the 16-bit field at offset 8. "not
        // delivered" appears only on events.
        out << (o.event ? "<< " : "< ") << frame_label(code) << ", error " << (int)f[10] << ", status "
            << u16(f.data() + 8) << ", " << n << " bytes" << (o.event && !o.delivered ? ", not delivered" : "")
            << "\n";
        std::vector<bool> masked(n, false);
        // Masks apply by code and are clipped to the payload. For example, offset 4 and length 8
        // on a 10-byte payload mark bytes 4..9, which show ".." in hex and "~" in text.
        for (const mask_t& m : s.masks)
          if (m.code == code)
            for (int i = m.offset; i < m.offset + m.length && (size_t)i < n; ++i) masked[(size_t)i] = true;
        dump(out, f.data() + RLK_HEADER_SIZE, n, masked);
      }
    }
  }
  return out.str();
}

} // namespace link_session
