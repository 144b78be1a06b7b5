// The N42.42-2011 schema for the tests that validate what the tools write,
// parsed once; absent where the shared schema is not laid out.
#pragma once

#include <libxml/parser.h>
#include <libxml/xmlschemas.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <vector>

// One process-wide instance, built on the first get(). The constructor parses the schema file at
// TQ70_N42_XSD, and schema_ stays null when that file does not exist or does not parse; present()
// reports this so tests can skip.
class N42Schema {
public:
  static N42Schema& get() {
    static N42Schema s;
    return s;
  }
  bool present() const { return schema_ != nullptr; }
  // "" when text is valid, else the validator's messages.
  std::string validate(const std::string& text) {
    // XML_PARSE_NONET keeps the parser from fetching anything over the network while it reads the
    // document.
    xmlDocPtr d = xmlReadMemory(text.data(), (int)text.size(), nullptr, nullptr, XML_PARSE_NONET);
    if (!d) return "not well-formed";
    errors_.clear();
    xmlSchemaValidCtxtPtr v = xmlSchemaNewValidCtxt(schema_);
    xmlSchemaSetValidErrors(v, collect, collect, this);
    int rc = xmlSchemaValidateDoc(v, d);
    xmlSchemaFreeValidCtxt(v);
    xmlFreeDoc(d);
    // A failing result with no message from the callbacks still gives a non-empty text, so ""
    // means valid and nothing else.
    if (rc != 0 && errors_.empty()) errors_ = "invalid (" + std::to_string(rc) + ")";
    return errors_;
  }

private:
  N42Schema() {
    struct stat st;
    if (stat(TQ70_N42_XSD, &st) != 0) return;
    xmlSchemaParserCtxtPtr p = xmlSchemaNewParserCtxt(TQ70_N42_XSD);
    schema_ = xmlSchemaParse(p);
    xmlSchemaFreeParserCtxt(p);
  }
  // Error and warning callback of the validation context. Each message is formatted into 1024
  // bytes, with longer ones cut, and appended to errors_ of the instance passed as self.
  static void collect(void* self, const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    static_cast<N42Schema*>(self)->errors_ += buf;
  }
  xmlSchemaPtr schema_ = nullptr;
  std::string errors_;
};

// Values found by an XPath expression with the n42 prefix bound.
inline std::vector<std::string> n42_xpath(const std::string& text, const char* expr) {
  std::vector<std::string> out;
  xmlDocPtr d = xmlReadMemory(text.data(), (int)text.size(), nullptr, nullptr, XML_PARSE_NONET);
  if (!d) return out;
  xmlXPathContextPtr c = xmlXPathNewContext(d);
  // Binds the prefix n42 to the 2011 namespace so expressions can name elements of a
  // default-namespace document. The result holds each matched node's text content in document
  // order, and is empty when the text is not well-formed or nothing matches.
  xmlXPathRegisterNs(c, BAD_CAST "n42", BAD_CAST "http://physics.nist.gov/N42/2011/N42");
  xmlXPathObjectPtr r = xmlXPathEvalExpression(BAD_CAST expr, c);
  if (r && r->nodesetval)
    for (int i = 0; i < r->nodesetval->nodeNr; ++i) {
      xmlChar* t = xmlNodeGetContent(r->nodesetval->nodeTab[i]);
      out.push_back(t ? (const char*)t : "");
      xmlFree(t);
    }
  xmlXPathFreeObject(r);
  xmlXPathFreeContext(c);
  xmlFreeDoc(d);
  return out;
}
