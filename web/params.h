// What a request asks for in its query string: the filter, the page, the report key. Each
// reader throws BadRequest (a 400 with its reason) for what it cannot take.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "calls/query.h"
#include "web/http_server.h"

namespace web {

class BadRequest : public base::Error {
 public:
  explicit BadRequest(const std::string& message) : base::Error(message, base::ErrorKind::kUsage) {}
};

// A parameter's value ("" when absent), at most 64 bytes.
std::string Param(const http::Request& req, const char* name);
calls::Filter ReadFilter(const http::Request& req);
std::int64_t ReadPage(const http::Request& req);
calls::ReportKey ReadKey(const http::Request& req);

}  // namespace web
