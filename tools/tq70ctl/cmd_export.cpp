// export and export-range: stored records in the formats other programs
// read (N42.42 for spectra and assays, GeoJSON for surveys, CSV for all),
// and the writing of every spectrum tq70ctl saves.
#include "ctl.h"
#include "ctl_output.h"

#include "exp_csv.h"
#include "exp_json.h"
#include "exp_n42.h"
#include "exp_records.h"
#include "exp_text.h"

#include "rlk_comm/r52_client.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

namespace {

// Joins the allowed formats with '|'; {"n42", "csv"} becomes "n42|csv".
std::string list(std::initializer_list<const char*> allowed) {
  std::string out;
  for (const char* a : allowed) out += std::string(out.empty() ? "" : "|") + a;
  return out;
}

// The formats of each kind of record, the first the default.
struct export_kind_t {
  // Kinds absent from this table, such as log or note, cannot be exported; ctl_format takes the
  // first listed format as the default.
  const char* kind;
  std::initializer_list<const char*> formats;
};
const export_kind_t kExportKinds[] = {
    {"assay", {"n42", "csv"}},
    {"stab", {"n42", "csv"}},
    {"survey", {"geojson", "csv"}},
    {"alarm", {"csv"}},
};

const export_kind_t* export_kind(const std::string& name) {
  for (const export_kind_t& k : kExportKinds)
    if (name == k.kind) return &k;
  return nullptr;
}

std::string text_field(const char* s, size_t width) { return std::string(s, strnlen(s, width)); }

// A wire entry from its bytes: exactly its size, or refused.
template <typename T> int entry_from(const std::vector<uint8_t>& data, const std::string& what, T* e) {
  // A record of any other size is refused with both sizes named, and nothing is copied into *e.
  if (data.size() != sizeof(T))
    return ctl_fail(EXIT_REFUSED, what + ": the instrument sent " + std::to_string(data.size()) + " bytes, not the " +
                                      std::to_string(sizeof(T)) + " of the record");
  memcpy((void*)e, data.data(), sizeof(T));
  return EXIT_OK;
}

// The records of one export, gathered before anything is written.
struct gathered_t {
  // Assays and stabilisations become measurements of one document; surveys and alarms stay as raw
  // entries for their own writers. Every record is gathered before output, so a failure partway
  // leaves the output uncommitted.
  exp_document_t doc;
  std::vector<R52_survey_entry> surveys;
  std::vector<R52_alarm_entry> alarms;
};

// Fetches the raw record and converts it by kind; any kind other than assay, stab or survey is
// read as an alarm entry, which matches the callers passing only kinds from kExportKinds.
int gather(CtlLink& l, const std::string& kind, uint32_t id, gathered_t* g) {
  std::vector<uint8_t> data;
  if (int rc = ctl_fetch_record(l, kind, id, &data)) return rc;
  const std::string what = kind + " " + std::to_string(id);
  std::string why;
  if (kind == "assay" || kind == "stab") {
    exp_measurement_t m;
    int r;
    if (kind == "assay") {
      auto e = std::make_unique<R52_assay_entry>();
      if (int rc = entry_from(data, what, e.get())) return rc;
      r = exp_assay_measurement(*e, &m, &why);
    } else {
      auto e = std::make_unique<R52_stab_entry>();
      if (int rc = entry_from(data, what, e.get())) return rc;
      r = exp_stab_measurement(*e, &m, &why);
    }
    if (r != 0) return ctl_fail(EXIT_REFUSED, why + "; nothing written");
    g->doc.measurements.push_back(std::move(m));
  } else if (kind == "survey") {
    auto e = std::make_unique<R52_survey_entry>();
    if (int rc = entry_from(data, what, e.get())) return rc;
    g->surveys.push_back(*e);
  } else {
    auto e = std::make_unique<R52_alarm_entry>();
    if (int rc = entry_from(data, what, e.get())) return rc;
    g->alarms.push_back(*e);
  }
  return EXIT_OK;
}

int write_gathered(const ctl_options_t& o, const std::string& kind, const std::string& format, gathered_t& g,
                   OutputFile* out) {
  if (kind == "survey")
    return out->commit(format == "csv" ? exp_survey_csv(g.surveys) : exp_survey_geojson(g.surveys));
  if (kind == "alarm") return out->commit(exp_alarm_csv(g.alarms));
  // A CSV table holds one size of spectrum: the assays' 1024 channels, not
  // the 256 beside them.
  if (format == "csv" && kind == "assay")
    for (exp_measurement_t& m : g.doc.measurements) m.spectra.resize(1);
  return ctl_write_document(o, g.doc, out);
}

} // namespace

// No --format at all is accepted; a wrong one gives, e.g., "export survey writes --format
// geojson|csv, not 'n42'".
int ctl_check_format(const ctl_options_t& o, const char* command, std::initializer_list<const char*> allowed) {
  if (o.format.empty()) return EXIT_OK;
  for (const char* a : allowed)
    if (o.format == a) return EXIT_OK;
  return ctl_fail(EXIT_USAGE, std::string(command) + " writes --format " + list(allowed) + ", not '" + o.format + "'");
}

std::string ctl_format(const ctl_options_t& o, std::initializer_list<const char*> allowed) {
  return o.format.empty() ? *allowed.begin() : o.format;
}

// Each query is optional: a failing serial or version request leaves that part empty instead of
// failing the export. serial has room for eight characters plus the terminator.
exp_identity_t ctl_identity(CtlLink& l) {
  exp_identity_t id;
  char serial[9] = "";
  if (R52_get_serial_number(l.id(), serial, 1) == RLK_OK) id.serial = text_field(serial, 8);
  R52_versions v;
  if (R52_get_versions(l.id(), &v, 1) == RLK_OK) {
    const struct {
      const char* name;
      const char* text;
      size_t width;
    } parts[] = {{"overall", v.overall, sizeof v.overall}, {"file system", v.file_system, sizeof v.file_system},
                 {"corvid", v.corvid, sizeof v.corvid},    {"front end", v.gpp, sizeof v.gpp},
                 {"kernel", v.kernel, sizeof v.kernel}};
    for (const auto& p : parts) {
      std::string t = text_field(p.text, p.width);
      // Version parts that come back empty are left out of the list.
      if (!t.empty()) id.versions.emplace_back(p.name, t);
    }
  }
  return id;
}

// Without a format N42 is written; any format other than n42 and csv produces the simulator text,
// which is possible only for a document of exactly one measurement holding one spectrum.
int ctl_write_document(const ctl_options_t& o, const exp_document_t& doc, OutputFile* out) {
  const std::string format = o.format.empty() ? "n42" : o.format;
  std::string text, why;
  int r;
  if (format == "n42") {
    r = exp_n42_write(doc, &text, &why);
  } else if (format == "csv") {
    r = exp_csv_write(doc, &text, &why);
  } else if (doc.measurements.size() == 1 && doc.measurements[0].spectra.size() == 1) {
    r = exp_sim_write(doc.measurements[0].spectra[0], &text, &why);
  } else {
    r = -1;
    why = "the simulator's text holds one spectrum";
  }
  // On failure nothing is committed, so no partial file is left behind.
  if (r != 0) return ctl_fail(EXIT_REFUSED, "cannot write " + format + ": " + why + "; nothing written");
  return out->commit(text);
}

// Wraps a single spectrum in a one-measurement document whose description is what, defaulting the
// format to simulator text.
int ctl_write_spectrum(CtlLink& l, const ctl_options_t& o, const exp_spectrum_t& s, const std::string& what,
                       OutputFile* out) {
  exp_document_t doc;
  exp_measurement_t m;
  m.description = what;
  m.spectra.push_back(s);
  doc.measurements.push_back(std::move(m));
  ctl_options_t with_format = o;
  with_format.format = o.format.empty() ? "txt" : o.format;
  // The simulator text is written from the spectrum alone, so the serial and version queries are
  // made only for the other formats.
  if (with_format.format != "txt") doc.instrument = ctl_identity(l);
  return ctl_write_document(with_format, doc, out);
}

// Kind, format, output and id are all checked before the output is opened, and the output is
// opened before any record is fetched.
int cmd_export(CtlLink& l, const ctl_options_t& o) {
  const std::string& kind = o.args[1];
  const export_kind_t* k = export_kind(kind);
  if (!k) return ctl_fail(EXIT_USAGE, "records of kind '" + kind + "' are not exported (assay, stab, survey, alarm)");
  if (int rc = ctl_check_format(o, ("export " + kind).c_str(), k->formats)) return rc;
  if (o.output.empty()) return ctl_fail(EXIT_USAGE, "export needs -o FILE");
  char* end = nullptr;
  long long id = strtoll(o.args[2].c_str(), &end, 10);
  if (*end != 0 || id < 0 || id > 0xFFFFFFFFLL) return ctl_fail(EXIT_USAGE, "record id must be a number");
  OutputFile out;
  if (int rc = out.open(o.output)) return rc;
  gathered_t g;
  if (int rc = gather(l, kind, (uint32_t)id, &g)) return rc;
  g.doc.instrument = ctl_identity(l);
  const std::string format = ctl_format(o, k->formats);
  // The resolved format is passed on, so ctl_write_document writes the kind's default (geojson for
  // surveys) instead of falling back to N42.
  ctl_options_t with_format = o;
  with_format.format = format;
  if (int rc = write_gathered(with_format, kind, format, g, &out)) return rc;
  printf("%s %lld written to %s (%s)\n", kind.c_str(), id, o.output.c_str(), format.c_str());
  return EXIT_OK;
}

int cmd_export_range(CtlLink& l, const ctl_options_t& o) {
  const std::string& kind = o.args[1];
  const export_kind_t* k = export_kind(kind);
  if (!k) return ctl_fail(EXIT_USAGE, "records of kind '" + kind + "' are not exported (assay, stab, survey, alarm)");
  if (int rc = ctl_check_format(o, ("export-range " + kind).c_str(), k->formats)) return rc;
  if (o.output.empty()) return ctl_fail(EXIT_USAGE, "export-range needs -o FILE");
  long long from = o.from.empty() ? 0 : ctl_parse_date(o.from, false);
  long long to = o.to.empty() ? (long long)time(nullptr) : ctl_parse_date(o.to, true);
  if (from < 0 || to < 0 || to > 0xFFFFFFFFLL || from > 0xFFFFFFFFLL)
    return ctl_fail(EXIT_USAGE, "dates are YYYY-MM-DD, YYYY-MM-DDTHH:MM:SS (UTC) or seconds since 1970");
  // The store reads a range only when both ends are non-zero; 0 means all.
  if (from == 0 && !o.to.empty()) from = 1;
  OutputFile out;
  if (int rc = out.open(o.output)) return rc;
  std::vector<uint32_t> ids;
  if (int rc = ctl_fetch_ids(l, ctl_record_kind(kind), (uint32_t)from, (uint32_t)to, &ids)) return rc;
  // An empty range exits with EXIT_TIMEOUT and the opened output is never committed.
  if (ids.empty()) return ctl_fail(EXIT_TIMEOUT, "no " + kind + " records in that range; nothing written");
  gathered_t g;
  for (uint32_t id : ids)
    if (int rc = gather(l, kind, id, &g)) return rc;
  g.doc.instrument = ctl_identity(l);
  const std::string format = ctl_format(o, k->formats);
  ctl_options_t with_format = o;
  with_format.format = format;
  if (int rc = write_gathered(with_format, kind, format, g, &out)) return rc;
  printf("%zu %s record(s) written to %s (%s)\n", ids.size(), kind.c_str(), o.output.c_str(), format.c_str());
  return EXIT_OK;
}
