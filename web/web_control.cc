// STUB: replaced by the FastCGI implementation.
#include "web/web_control.h"
#include <fcgiapp.h>
const char kResponseHeader[] = "Content-Type: text/plain; charset=utf-8\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n\r\n";
WebControl::WebControl() { FCGX_Init(); }
int WebControl::startThread() { return 0; }
void serveRequests() {}
std::string handleRequest(BrokerManager&, const char*, const char*, BodyReader&) { return kResponseHeader; }
std::string readUploadValue(BrokerManager&, const std::string&, BodyReader&) { return {}; }
std::string percentDecode(const std::string& t) { return t; }
