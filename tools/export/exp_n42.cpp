// N42.42-2011 documents through libxml2's tree: every text and attribute is
// escaped by the library, never pasted into markup.
#include "exp_n42.h"

#include "exp_text.h"
#include "exp_time.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

namespace {

using node_t = xmlNodePtr;

// libxml2 takes unsigned xmlChar pointers; this only reinterprets the same bytes.
const xmlChar* X(const char* s) { return reinterpret_cast<const xmlChar*>(s); }

// The schema's \w leaves out punctuation, the underscore too; bytes of
// other scripts are taken as punctuation, to be safe.
bool word_char(unsigned char c) { return isalnum(c); }

// Text for the standard's non-blank strings, whose pattern allows spaces
// only among word characters at either end: no control characters, spaces
// between other characters joined by '_', never empty.
std::string non_blank(const std::string& s, const char* otherwise) {
  // Worked example: "a-b c.d" has its first non-word character '-' at 1 and its last '.' at 5. The
  // space at 3 lies between them and becomes '_', giving "a-b_c.d". In "ab cd" no such character
  // exists, so its spaces stay. Empty or all-space input returns otherwise.
  std::string out;
  // Control bytes and DEL become spaces, so the trimming and joining below treat them like spaces.
  for (unsigned char c : s) out += c < 0x20 || c == 0x7f ? ' ' : (char)c;
  size_t a = out.find_first_not_of(' ');
  if (a == std::string::npos) return otherwise;
  size_t b = out.find_last_not_of(' ');
  out = out.substr(a, b - a + 1);
  size_t first = std::string::npos, last = 0;
  for (size_t i = 0; i < out.size(); ++i)
    if (out[i] != ' ' && !word_char((unsigned char)out[i])) {
      if (first == std::string::npos) first = i;
      last = i;
    }
  if (first != std::string::npos)
    for (size_t i = first; i < last; ++i)
      if (out[i] == ' ') out[i] = '_';
  return out;
}

// A text of the document: bytes that are not UTF-8 as the character of the
// same value (the instrument's texts are fixed-size C strings).
std::string utf8(const std::string& s) {
  // Valid multi-byte sequences are copied as they are. Any other byte of 0x80 and above is taken
  // as the code point of the same value and encoded in two bytes, e.g. a lone 0xE9 becomes 0xC3
  // 0xA9.
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = (unsigned char)s[i];
    if (c < 0x80) {
      // XML 1.0 forbids most characters below 0x20, so all of them except tab and newline become
      // spaces.
      out += (char)(c < 0x20 && c != '\t' && c != '\n' ? ' ' : c);
      continue;
    }
    // The lead byte gives the sequence length. A continuation byte or a lead of 0xF8 and above
    // gives 0 and falls through to the two-byte encoding.
    int len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    for (int k = 1; ok && k < len; ++k) ok = ((unsigned char)s[i + k] & 0xC0) == 0x80;
    if (ok) {
      out.append(s, i, (size_t)len);
      i += (size_t)len - 1;
    } else {
      out += (char)(0xC0 | (c >> 6));
      out += (char)(0x80 | (c & 0x3F));
    }
  }
  return out;
}

node_t child(node_t parent, xmlNsPtr ns, const char* name, const std::string& text) {
  // xmlNewTextChild escapes markup characters itself. The node is returned so callers can add a
  // units attribute.
  return xmlNewTextChild(parent, ns, X(name), X(utf8(text).c_str()));
}

node_t element(node_t parent, xmlNsPtr ns, const char* name) { return xmlNewChild(parent, ns, X(name), nullptr); }

void attribute(node_t n, const char* name, const std::string& value) { xmlNewProp(n, X(name), X(value.c_str())); }

// Lets a unique_ptr free the libxml2 document on every return path.
struct doc_deleter {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};

std::string cal_key(const exp_spectrum_t& s) {
  // The same text serves as the key that deduplicates calibrations and as the CoefficientValues
  // content. Two spectra therefore share a calibration element exactly when their formatted
  // coefficients match.
  return exp_number_text(s.cal[0]) + " " + exp_number_text(s.cal[1]) + " " + exp_number_text(s.cal[2]);
}

// --- reading ------------------------------------------------------------------

bool is(node_t n, const char* name) {
  // Elements are matched by namespace URI, not prefix, so any prefix or a default namespace works.
  // Elements with no namespace never match.
  return n && n->type == XML_ELEMENT_NODE && n->ns && xmlStrEqual(n->ns->href, X(EXP_N42_NAMESPACE)) &&
         xmlStrEqual(n->name, X(name));
}

node_t first(node_t parent, const char* name) {
  // Searches only direct children and returns the first match. A null parent yields null, which
  // lets calls like first(first(st, ...), ...) chain safely.
  for (node_t c = parent ? parent->children : nullptr; c; c = c->next)
    if (is(c, name)) return c;
  return nullptr;
}

std::string text_of(node_t n) {
  // The content is the concatenated text of all descendants. A missing node gives "".
  if (!n) return "";
  xmlChar* t = xmlNodeGetContent(n);
  std::string s = t ? reinterpret_cast<const char*>(t) : "";
  xmlFree(t);
  return s;
}

std::string attr_of(node_t n, const char* name) {
  // A missing attribute gives "", which callers compare against as absent.
  xmlChar* t = xmlGetProp(n, X(name));
  std::string s = t ? reinterpret_cast<const char*>(t) : "";
  xmlFree(t);
  return s;
}

// Whitespace-separated doubles.
int doubles(const std::string& text, std::vector<double>* out) {
  // Returns 0 at the end of the text, including for empty text with nothing appended. Returns -1
  // for a token that is not a finite number or is glued to non-whitespace, e.g. "1,2" stops at
  // ','. Values read before a failing token remain in out.
  const char* p = text.c_str();
  for (;;) {
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
    if (!*p) return 0;
    char* end = nullptr;
    errno = 0;
    double v = strtod(p, &end);
    if (end == p || errno == ERANGE || !std::isfinite(v)) return -1;
    if (*end && *end != ' ' && *end != '\t' && *end != '\n' && *end != '\r') return -1;
    out->push_back(v);
    p = end;
  }
}

// A count: a whole number from 0 up to 2^53, where doubles stop being exact.
bool whole_count(double v, uint64_t* out) {
  // !(v >= 0) also rejects NaN. 9007199254740992 is 2^53.
  if (!(v >= 0) || v > 9007199254740992.0 || std::floor(v) != v) return false;
  *out = (uint64_t)v;
  return true;
}

// Channel data, expanding counted zeroes (a 0 followed by how many).
int channel_data(node_t n, std::vector<uint64_t>* counts, std::string* why) {
  // With compressionCode "CountedZeroes", "5 0 3 7" expands to 5 0 0 0 7. With no code or "None",
  // the same text gives 5 0 3 7.
  std::vector<double> v;
  if (doubles(text_of(n), &v) != 0) {
    *why = "ChannelData holds something that is not a number";
    return -1;
  }
  const std::string code = attr_of(n, "compressionCode");
  const bool zeroes = code == "CountedZeroes";
  if (!code.empty() && !zeroes && code != "None") {
    *why = "ChannelData compression '" + code + "' is not known";
    return -1;
  }
  for (size_t i = 0; i < v.size(); ++i) {
    uint64_t c;
    if (!whole_count(v[i], &c)) {
      *why = "channel " + std::to_string(counts->size()) + ": '" + exp_number_text(v[i]) +
             "' is not a whole count";
      return -1;
    }
    if (zeroes && c == 0) {
      uint64_t run;
      // A zero must be followed by a whole run of at least 1 that keeps the total within
      // EXP_MAX_CHANNELS. A trailing 0 with nothing after it fails.
      if (i + 1 >= v.size() || !whole_count(v[i + 1], &run) || run == 0 ||
          counts->size() + run > EXP_MAX_CHANNELS) {
        *why = "ChannelData: counted zeroes without a valid count";
        return -1;
      }
      counts->insert(counts->end(), (size_t)run, 0);
      // Skips the run length just consumed.
      ++i;
      continue;
    }
    if (counts->size() >= EXP_MAX_CHANNELS) {
      *why = "more than " + std::to_string(EXP_MAX_CHANNELS) + " channels";
      return -1;
    }
    counts->push_back(c);
  }
  if (counts->empty()) {
    *why = "ChannelData is empty";
    return -1;
  }
  return 0;
}

// One number of an element, with its units; 1 when absent, -1 when not a number.
int number_of(node_t n, double* v, std::string* unit) {
  // The element must hold exactly one number. The unit is filled only while still empty, so across
  // value, uncertainty and detectable activity the first units attribute found wins.
  if (!n) return 1;
  std::vector<double> d;
  if (doubles(text_of(n), &d) != 0 || d.size() != 1) return -1;
  *v = d[0];
  if (unit && unit->empty()) *unit = attr_of(n, "units");
  return 0;
}

int read_nuclide(node_t n, exp_nuclide_t* out, std::string* why) {
  // A nuclide counts as identified only for indicator text "true" or "1", so a missing indicator
  // means below the detection limit. For such nuclides the minimum detectable activity overwrites
  // value, mirroring how exp_n42_write writes value in that case. Absent elements leave the
  // exp_nuclide_t fields as they were.
  out->name = text_of(first(n, "NuclideName"));
  out->below_detection_limit = text_of(first(n, "NuclideIdentifiedIndicator")) != "true" &&
                               text_of(first(n, "NuclideIdentifiedIndicator")) != "1";
  for (node_t r = n->children; r; r = r->next)
    if (is(r, "Remark") && text_of(r) == "above the alarm limit") out->above_alarm_limit = true;
  if (number_of(first(n, "NuclideActivityValue"), &out->value, &out->unit) < 0 ||
      number_of(first(n, "NuclideActivityUncertaintyValue"), &out->uncertainty, &out->unit) < 0 ||
      (out->below_detection_limit &&
       number_of(first(n, "NuclideMinimumDetectableActivityValue"), &out->value, &out->unit) < 0)) {
    *why = "Nuclide " + out->name + ": a value is not a number";
    return -1;
  }
  return 0;
}

int read_document(xmlDoc* d, exp_document_t* doc, std::string* why) {
  node_t root = xmlDocGetRootElement(d);
  if (!is(root, "RadInstrumentData")) {
    *why = "not an N42.42-2011 document (no RadInstrumentData in the 2011 namespace)";
    return -1;
  }
  // Manufacturer and model are cleared so a document without RadInstrumentInformation yields empty
  // names rather than whatever exp_identity_t starts with.
  doc->instrument = exp_identity_t{};
  doc->instrument.manufacturer.clear();
  doc->instrument.model.clear();
  if (node_t info = first(root, "RadInstrumentInformation")) {
    doc->instrument.manufacturer = text_of(first(info, "RadInstrumentManufacturerName"));
    doc->instrument.model = text_of(first(info, "RadInstrumentModelName"));
    doc->instrument.serial = text_of(first(info, "RadInstrumentIdentifier"));
    doc->instrument.versions.clear();
    for (node_t c = info->children; c; c = c->next)
      if (is(c, "RadInstrumentVersion"))
        doc->instrument.versions.emplace_back(text_of(first(c, "RadInstrumentComponentName")),
                                              text_of(first(c, "RadInstrumentComponentVersion")));
  }
  // Calibrations are keyed by their id attribute; with duplicate ids the later one replaces the
  // earlier.
  std::map<std::string, std::vector<double>> cals;
  for (node_t c = root->children; c; c = c->next) {
    if (!is(c, "EnergyCalibration")) continue;
    node_t coef = first(c, "CoefficientValues");
    // An EnergyCalibration without CoefficientValues is skipped.
    if (!coef) continue; // energy boundaries: not a polynomial
    std::vector<double> v;
    if (doubles(text_of(coef), &v) != 0 || v.empty()) {
      *why = "EnergyCalibration " + attr_of(c, "id") + ": coefficients are not numbers";
      return -1;
    }
    cals[attr_of(c, "id")] = v;
  }
  std::map<std::string, exp_measurement_t*> by_id;
  for (node_t m = root->children; m; m = m->next) {
    if (!is(m, "RadMeasurement")) continue;
    exp_measurement_t meas;
    const std::string id = attr_of(m, "id");
    meas.measurement_class = text_of(first(m, "MeasurementClassCode"));
    meas.description = text_of(first(m, "Remark"));
    // The measurement's start and real time are copied into each of its spectra.
    long long start, real;
    if (exp_datetime_parse(text_of(first(m, "StartDateTime")), &start) != 0) {
      *why = "RadMeasurement " + id + ": StartDateTime is not a date and time";
      return -1;
    }
    if (exp_duration_parse(text_of(first(m, "RealTimeDuration")), &real) != 0) {
      *why = "RadMeasurement " + id + ": RealTimeDuration is not a duration";
      return -1;
    }
    for (node_t s = m->children; s; s = s->next) {
      if (!is(s, "Spectrum")) continue;
      exp_spectrum_t sp;
      sp.start_s = start;
      sp.real_us = real;
      const std::string sid = attr_of(s, "id");
      if (exp_duration_parse(text_of(first(s, "LiveTimeDuration")), &sp.live_us) != 0) {
        *why = "Spectrum " + sid + ": LiveTimeDuration is not a duration";
        return -1;
      }
      node_t data = first(s, "ChannelData");
      if (!data) {
        *why = "Spectrum " + sid + " has no ChannelData";
        return -1;
      }
      std::string what;
      if (channel_data(data, &sp.counts, &what) != 0) {
        *why = "Spectrum " + sid + ": " + what;
        return -1;
      }
      // A reference that names no stored polynomial leaves has_cal false. One or two coefficients
      // fill only the leading terms of cal.
      auto cal = cals.find(attr_of(s, "energyCalibrationReference"));
      if (cal != cals.end()) {
        if (cal->second.size() > 3) {
          *why = "Spectrum " + sid + ": calibrations beyond the quadratic term are not kept";
          return -1;
        }
        for (size_t k = 0; k < cal->second.size(); ++k) sp.cal[k] = cal->second[k];
        sp.has_cal = true;
      }
      meas.spectra.push_back(std::move(sp));
    }
    // first tolerates the null a missing StateVector gives. A missing latitude, longitude or
    // elevation element is taken as 0.0.
    if (node_t st = first(m, "RadInstrumentState"))
      if (node_t g = first(first(st, "StateVector"), "GeographicPoint")) {
        std::vector<double> v;
        for (const char* name : {"LatitudeValue", "LongitudeValue", "ElevationValue"}) {
          node_t e = first(g, name);
          if (e && doubles(text_of(e), &v) != 0) {
            *why = "RadMeasurement " + id + ": " + name + " is not a number";
            return -1;
          }
          if (!e) v.push_back(0.0);
        }
        meas.position = {true, v[0], v[1], v[2]};
      }
    doc->measurements.push_back(std::move(meas));
  }
  // Analysis results belong to the measurements they refer to.
  {
    // Pointers are taken only after every measurement is pushed, since push_back can move the
    // vector's storage. k walks RadMeasurement elements in the same order as the loop above, so
    // the k-th element maps to the k-th measurement; a repeated id maps to the later one.
    size_t k = 0;
    for (node_t m = root->children; m; m = m->next)
      if (is(m, "RadMeasurement")) by_id[attr_of(m, "id")] = &doc->measurements[k++];
  }
  for (node_t a = root->children; a; a = a->next) {
    if (!is(a, "AnalysisResults")) continue;
    std::string refs = attr_of(a, "radMeasurementReferences");
    exp_measurement_t* target = nullptr;
    // Only the first id of the space-separated reference list is looked up. If it matches nothing,
    // the results go to the sole measurement when there is exactly one; otherwise they are
    // skipped.
    auto found = by_id.find(refs.substr(0, refs.find(' ')));
    if (found != by_id.end()) target = found->second;
    else if (doc->measurements.size() == 1) target = &doc->measurements[0];
    if (!target) continue;
    for (node_t set = a->children; set; set = set->next)
      if (is(set, "AnalysisAlgorithmSetting") && text_of(first(set, "AnalysisAlgorithmSettingName")) == "method")
        target->method = text_of(first(set, "AnalysisAlgorithmSettingValue"));
    node_t nar = first(a, "NuclideAnalysisResults");
    for (node_t n = nar ? nar->children : nullptr; n; n = n->next) {
      if (!is(n, "Nuclide")) continue;
      exp_nuclide_t nu;
      // read_nuclide has already set why.
      if (read_nuclide(n, &nu, why) != 0) return -1;
      target->nuclides.push_back(nu);
    }
  }
  if (doc->measurements.empty()) {
    *why = "the document holds no RadMeasurement";
    return -1;
  }
  return 0;
}

} // namespace

bool exp_n42_looks_like(const std::string& text) {
  size_t i = 0;
  // A leading UTF-8 byte order mark and whitespace are skipped. The text passes only if the next
  // character is '<'.
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) i = 3;
  while (i < text.size() && isspace((unsigned char)text[i])) ++i;
  return i < text.size() && text[i] == '<';
}

int exp_n42_write(const exp_document_t& doc, std::string* xml, std::string* why) {
  // All checks run before any XML is built, so a failure produces no partial output.
  if (doc.measurements.empty()) {
    *why = "nothing to write: no measurement";
    return -1;
  }
  for (size_t i = 0; i < doc.measurements.size(); ++i) {
    const exp_measurement_t& m = doc.measurements[i];
    if (m.spectra.empty()) {
      *why = "measurement " + std::to_string(i + 1) + " has no spectrum";
      return -1;
    }
    for (const exp_spectrum_t& s : m.spectra) {
      if (s.counts.empty()) {
        *why = "measurement " + std::to_string(i + 1) + ": a spectrum without channels";
        return -1;
      }
      // A negative live time or start, or a real time not above zero, is treated as unknown.
      if (s.live_us < 0 || s.real_us <= 0 || s.start_s < 0) {
        *why = "measurement " + std::to_string(i + 1) +
               ": its live time, real time or start is unknown, and N42 requires them";
        return -1;
      }
    }
  }
  // The unique_ptr frees the whole tree on every return, including the dump failure below.
  std::unique_ptr<xmlDoc, doc_deleter> d(xmlNewDoc(X("1.0")));
  node_t root = xmlNewNode(nullptr, X("RadInstrumentData"));
  xmlDocSetRootElement(d.get(), root);
  // A namespace with no prefix makes it the default, so every element is written unprefixed in the
  // 2011 namespace.
  xmlNsPtr ns = xmlNewNs(root, X(EXP_N42_NAMESPACE), nullptr);
  xmlSetNs(root, ns);
  // n42DocDateTime records the moment of writing, not of measuring.
  attribute(root, "n42DocDateTime", exp_datetime_text(time(nullptr)));

  child(root, ns, "RadInstrumentDataCreatorName", "TQ-70 PC tools");
  const exp_identity_t& id = doc.instrument;
  node_t info = element(root, ns, "RadInstrumentInformation");
  attribute(info, "id", "RadInstrumentInformation-1");
  child(info, ns, "RadInstrumentManufacturerName", non_blank(id.manufacturer, "unknown"));
  // non_blank with "" yields "" for a blank serial, and the element is then left out.
  if (!non_blank(id.serial, "").empty()) child(info, ns, "RadInstrumentIdentifier", non_blank(id.serial, ""));
  child(info, ns, "RadInstrumentModelName", non_blank(id.model, "unknown"));
  child(info, ns, "RadInstrumentClassCode", "Radionuclide Identifier");
  // With no versions known, one Firmware entry of "unknown" is written, so at least one
  // RadInstrumentVersion always appears.
  if (id.versions.empty()) {
    node_t v = element(info, ns, "RadInstrumentVersion");
    child(v, ns, "RadInstrumentComponentName", "Firmware");
    child(v, ns, "RadInstrumentComponentVersion", "unknown");
  }
  for (const auto& ver : id.versions) {
    node_t v = element(info, ns, "RadInstrumentVersion");
    child(v, ns, "RadInstrumentComponentName", non_blank(ver.first, "unknown"));
    child(v, ns, "RadInstrumentComponentVersion", non_blank(ver.second, "unknown"));
  }
  // A single NaI gamma detector is declared, and every spectrum below refers to it by this id.
  node_t det = element(root, ns, "RadDetectorInformation");
  attribute(det, "id", "RadDetectorInformation-Gamma");
  child(det, ns, "RadDetectorName", "Gamma");
  child(det, ns, "RadDetectorCategoryCode", "Gamma");
  child(det, ns, "RadDetectorKindCode", "NaI");

  // One calibration element per distinct calibration.
  std::map<std::string, std::string> cal_ids;
  for (const exp_measurement_t& m : doc.measurements)
    for (const exp_spectrum_t& s : m.spectra) {
      double cal[3];
      // A spectrum without a stored calibration uses the nominal one for its channel count. Two
      // uncalibrated 1024-channel spectra thus share one element.
      if (s.has_cal) {
        for (int k = 0; k < 3; ++k) cal[k] = s.cal[k];
      } else {
        exp_nominal_calibration(s.counts.size(), cal);
      }
      // A scratch spectrum exists only so cal_key can format the three coefficients.
      exp_spectrum_t keyed;
      for (int k = 0; k < 3; ++k) keyed.cal[k] = cal[k];
      const std::string key = cal_key(keyed);
      if (cal_ids.count(key)) continue;
      // Ids are numbered in order of first appearance: EnergyCalibration-1, -2, and so on.
      const std::string cid = "EnergyCalibration-" + std::to_string(cal_ids.size() + 1);
      cal_ids[key] = cid;
      node_t e = element(root, ns, "EnergyCalibration");
      attribute(e, "id", cid);
      // The remark is written only when the element is created by an uncalibrated spectrum. A
      // measured calibration whose text matches shares that same element.
      if (!s.has_cal) child(e, ns, "Remark", "the instrument's nominal calibration");
      child(e, ns, "CoefficientValues", key);
    }

  for (size_t i = 0; i < doc.measurements.size(); ++i) {
    const exp_measurement_t& m = doc.measurements[i];
    // Ids follow vector order, which the AnalysisResults references below rely on.
    const std::string mid = "RadMeasurement-" + std::to_string(i + 1);
    node_t rm = element(root, ns, "RadMeasurement");
    attribute(rm, "id", mid);
    if (!m.description.empty()) child(rm, ns, "Remark", m.description);
    child(rm, ns, "MeasurementClassCode", m.measurement_class.empty() ? "NotSpecified" : m.measurement_class);
    // The measurement's start and real time come from its first spectrum.
    child(rm, ns, "StartDateTime", exp_datetime_text(m.spectra[0].start_s));
    child(rm, ns, "RealTimeDuration", exp_duration_text(m.spectra[0].real_us));
    for (size_t j = 0; j < m.spectra.size(); ++j) {
      const exp_spectrum_t& s = m.spectra[j];
      double cal[3];
      if (s.has_cal) {
        for (int k = 0; k < 3; ++k) cal[k] = s.cal[k];
      } else {
        exp_nominal_calibration(s.counts.size(), cal);
      }
      exp_spectrum_t keyed;
      for (int k = 0; k < 3; ++k) keyed.cal[k] = cal[k];
      node_t sp = element(rm, ns, "Spectrum");
      attribute(sp, "id", mid + "-Spectrum-" + std::to_string(j + 1));
      attribute(sp, "radDetectorInformationReference", "RadDetectorInformation-Gamma");
      // The key is rebuilt the same way as above, so it is always found in cal_ids.
      attribute(sp, "energyCalibrationReference", cal_ids[cal_key(keyed)]);
      // Only a real time that differs from the first spectrum's is recorded, and only as a remark.
      if (s.real_us != m.spectra[0].real_us)
        child(sp, ns, "Remark", "RealTimeDuration " + exp_duration_text(s.real_us));
      child(sp, ns, "LiveTimeDuration", exp_duration_text(s.live_us));
      std::string data;
      // The reservation is a size guess of about six bytes per count.
      data.reserve(s.counts.size() * 6);
      for (size_t c = 0; c < s.counts.size(); ++c) {
        if (c) data += ' ';
        data += std::to_string(s.counts[c]);
      }
      child(sp, ns, "ChannelData", data);
    }
    if (m.position.valid) {
      node_t st = element(rm, ns, "RadInstrumentState");
      attribute(st, "radInstrumentInformationReference", "RadInstrumentInformation-1");
      node_t g = element(element(st, ns, "StateVector"), ns, "GeographicPoint");
      char v[64];
      // Latitude and longitude are written to 7 decimals, elevation to 2.
      snprintf(v, sizeof v, "%.7f", m.position.latitude);
      child(g, ns, "LatitudeValue", v);
      snprintf(v, sizeof v, "%.7f", m.position.longitude);
      child(g, ns, "LongitudeValue", v);
      snprintf(v, sizeof v, "%.2f", m.position.altitude);
      child(g, ns, "ElevationValue", v);
    }
  }
  for (size_t i = 0; i < doc.measurements.size(); ++i) {
    const exp_measurement_t& m = doc.measurements[i];
    // Measurements with neither a method nor nuclides get no AnalysisResults element.
    if (m.method.empty() && m.nuclides.empty()) continue;
    node_t a = element(root, ns, "AnalysisResults");
    attribute(a, "radMeasurementReferences", "RadMeasurement-" + std::to_string(i + 1));
    child(a, ns, "Remark", "quality of fit " + exp_number_text(m.quality_of_fit));
    child(a, ns, "AnalysisAlgorithmName", "TQ-70 assay");
    if (!m.method.empty()) {
      // The setting names the calibration method the assay used.
      node_t set = element(a, ns, "AnalysisAlgorithmSetting");
      child(set, ns, "AnalysisAlgorithmSettingName", "method");
      child(set, ns, "AnalysisAlgorithmSettingValue", m.method);
      child(set, ns, "AnalysisAlgorithmSettingUnits", "none");
    }
    node_t nar = element(a, ns, "NuclideAnalysisResults");
    for (const exp_nuclide_t& nu : m.nuclides) {
      node_t n = element(nar, ns, "Nuclide");
      if (nu.above_alarm_limit) child(n, ns, "Remark", "above the alarm limit");
      // found is false for below-limit nuclides, whose value is then written as a minimum
      // detectable activity, and only when positive.
      const bool found = !nu.below_detection_limit;
      const std::string unit = non_blank(nu.unit, "");
      child(n, ns, "NuclideIdentifiedIndicator", found ? "true" : "false");
      child(n, ns, "NuclideName", non_blank(nu.name, "unnamed"));
      if (found) {
        node_t act = child(n, ns, "NuclideActivityValue", exp_number_text(nu.value));
        if (!unit.empty()) attribute(act, "units", unit);
        // A negative uncertainty means none is known, and the element is left out.
        if (nu.uncertainty >= 0) {
          node_t u = child(n, ns, "NuclideActivityUncertaintyValue", exp_number_text(nu.uncertainty));
          if (!unit.empty()) attribute(u, "units", unit);
        }
      } else if (nu.value > 0) {
        node_t mda = child(n, ns, "NuclideMinimumDetectableActivityValue", exp_number_text(nu.value));
        if (!unit.empty()) attribute(mda, "units", unit);
      }
      child(n, ns, "NuclideIDConfidenceDescription",
            found ? "above the detection limit" : "below the detection limit");
    }
  }
  xmlChar* mem = nullptr;
  int size = 0;
  // The last argument asks libxml2 for indented output; the encoding is UTF-8.
  xmlDocDumpFormatMemoryEnc(d.get(), &mem, &size, "UTF-8", 1);
  if (!mem) {
    *why = "the XML library could not write the document";
    return -1;
  }
  xml->assign(reinterpret_cast<const char*>(mem), (size_t)size);
  xmlFree(mem);
  return 0;
}

int exp_n42_read(const std::string& xml, exp_document_t* doc, std::string* why) {
  *doc = exp_document_t{};
  doc->instrument = exp_identity_t{};
  // The size is checked before parsing, which also keeps the int cast below within range.
  if (xml.size() > EXP_N42_MAX_BYTES) {
    *why = "larger than " + std::to_string(EXP_N42_MAX_BYTES / (1024 * 1024)) + " MiB";
    return -1;
  }
  // No network, no external entities, no DTD loading: a file only speaks
  // for itself.
  std::unique_ptr<xmlDoc, doc_deleter> d(
      xmlReadMemory(xml.data(), (int)xml.size(), nullptr, nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  if (!d) {
    const xmlError* e = xmlGetLastError();
    *why = "not well-formed XML";
    if (e && e->message) {
      std::string m = e->message;
      while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
      *why += " (line " + std::to_string(e->line) + ": " + m + ")";
    }
    return -1;
  }
  if (read_document(d.get(), doc, why) != 0) {
    *doc = exp_document_t{};
    return -1;
  }
  return 0;
}
