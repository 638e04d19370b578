// XML element text (see xml.h).
#include "util/xml.h"

std::string xmlIntElement(const std::string& name, int64_t value) {
  return xmlTextElement(name, std::to_string(value));
}

std::string xmlTextElement(const std::string& name, const std::string& text) {
  return "<" + name + ">" + text + "</" + name + ">";
}

std::string xmlBoolElement(const std::string& name, bool value) {
  return xmlTextElement(name, boolText(value));
}

const char* boolText(bool value) { return value ? "true" : "false"; }

std::string escapeXmlText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}
