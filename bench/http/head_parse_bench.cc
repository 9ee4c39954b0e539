// Parses realistic request and response heads with MessageHeaders and, on the
// same bytes in the same run, with Boost.Beast's parsers; both then look up
// the fields a client or server needs first. Counts heap allocations per head.
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "http/message_headers.h"

// The counting operator new below hands out malloc memory on purpose; g++ 12
// cannot see that the matching delete frees it.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

std::atomic<std::size_t> allocations{0};

}  // namespace

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace beast = boost::beast;
using quorvel::MessageHeaders;

const char* const CommonFields[] = {
    "Host: camera.local:8080",
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:109.0) Gecko/20100101 Firefox/115.0",
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8",
    "Accept-Language: en-US,en;q=0.5",
    "Accept-Encoding: gzip, deflate, br",
    "Connection: keep-alive",
    "Cookie: session=4f1c2a9e8b7d6c5e4f3a2b1c0d9e8f7a; theme=dark; lang=en",
    "Upgrade-Insecure-Requests: 1",
    "Cache-Control: max-age=0",
    "X-Forwarded-For: 198.18.0.7, 198.18.3.4",
    "X-Forwarded-Proto: https",
    "Referer: http://camera.local:8080/index.html",
    "Sec-Fetch-Dest: document",
    "Sec-Fetch-Mode: navigate",
    "Sec-Fetch-Site: same-origin",
    "Authorization: Basic YWRtaW46c2VjcmV0cGFzc3dvcmQ=",
    "If-Modified-Since: Sat, 21 Nov 2026 10:00:00 GMT",
    "If-None-Match: \"5f3a-17c2b9e4d10\"",
    "Pragma: no-cache",
    "DNT: 1",
};

const char* const ResponseFields[] = {
    "Server: nginx/1.22.1",
    "Date: Sat, 21 Nov 2026 12:00:00 GMT",
    "Content-Type: text/html; charset=utf-8",
    "Set-Cookie: session=4f1c2a9e8b7d6c5e4f3a2b1c0d9e8f7a; Path=/; HttpOnly; SameSite=Strict",
    "Connection: keep-alive",
    "Cache-Control: no-cache",
    "Pragma: no-cache",
    "ETag: \"5f3a-17c2b9e4d10\"",
    "Last-Modified: Sat, 21 Nov 2026 10:00:00 GMT",
    "Vary: Accept-Encoding",
    "X-Content-Type-Options: nosniff",
    "X-Frame-Options: SAMEORIGIN",
    "Strict-Transport-Security: max-age=31536000",
    "Access-Control-Allow-Origin: *",
    "Link: <https://relay.test/rhttp/next/1>; rel=\"next\", <https://relay.test/rhttp/reply/1>; rel=\"reply\"",
};

// A head with `count` fields: the common ones first, then numbered extras.
std::string makeHead(const std::string& startLine, const char* const* fields, std::size_t available, std::size_t count,
                     const std::string& framing) {
  std::string head = startLine + "\r\n";
  std::size_t added = 0;
  if (!framing.empty()) {
    head += framing + "\r\n";
    ++added;
  }
  for (std::size_t i = 0; added < count; ++i, ++added) {
    if (i < available) {
      head += std::string(fields[i]) + "\r\n";
    } else {
      head += "X-Device-Param-" + std::to_string(i) + ": stream=" + std::to_string(i * 7919) +
              "; profile=main; bitrate=2048k; gop=30; token=9c2e41f07ab3\r\n";
    }
  }
  return head + "\r\n";
}

std::vector<std::string> requestHeads() {
  const std::size_t n = sizeof(CommonFields) / sizeof(CommonFields[0]);
  return {
      makeHead("GET /video.vdo?resolution=640x480&fps=15 HTTP/1.1", CommonFields, 4, 5, ""),
      makeHead("GET /index.html HTTP/1.1", CommonFields, n, 12, ""),
      makeHead("POST /sg/sessions HTTP/1.1", CommonFields, n, 18, "Content-Length: 734"),
      makeHead("POST /cgi-bin/config.cgi?section=network HTTP/1.1", CommonFields, n, 24,
               "Transfer-Encoding: chunked"),
      makeHead("GET /api/v1/status?verbose=1&since=1700000000 HTTP/1.1", CommonFields, n, 30, ""),
  };
}

std::vector<std::string> responseHeads() {
  const std::size_t n = sizeof(ResponseFields) / sizeof(ResponseFields[0]);
  return {
      makeHead("HTTP/1.1 200 OK", ResponseFields, 4, 5, "Content-Length: 1534"),
      makeHead("HTTP/1.1 200 OK", ResponseFields, n, 10, "Transfer-Encoding: chunked"),
      makeHead("HTTP/1.1 404 Not Found", ResponseFields, n, 15, "Content-Length: 0"),
      makeHead("HTTP/1.1 200 OK", ResponseFields, n, 22, "Content-Length: 88123"),
      makeHead("HTTP/1.1 502 Bad Gateway", ResponseFields, n, 30, "Content-Length: 23"),
  };
}

// Field lookups the HTTP stack does on every head.
template <typename Find>
std::size_t lookUp(Find&& find) {
  return find("Content-Length") + find("Transfer-Encoding") + find("Connection");
}

// Runs parseAndLookUp(head) over the set per iteration and reports bytes,
// heads and heap allocations per head.
template <typename Parse>
void measure(benchmark::State& state, const std::vector<std::string>& heads, Parse&& parseAndLookUp) {
  std::size_t bytes = 0;
  for (const std::string& head : heads) bytes += head.size();
  const std::size_t before = allocations.load();
  for (auto _ : state) {
    for (const std::string& head : heads) {
      if (!parseAndLookUp(head)) state.SkipWithError("parse failed");
    }
  }
  const double parsed = static_cast<double>(state.iterations() * heads.size());
  state.counters["allocs/head"] = static_cast<double>(allocations.load() - before) / parsed;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(static_cast<int64_t>(parsed));
}

void ours(benchmark::State& state, const std::vector<std::string>& heads, MessageHeaders::Kind kind) {
  measure(state, heads, [kind](const std::string& head) {
    const MessageHeaders headers = MessageHeaders::parse(kind, head.data(), head.size());
    benchmark::DoNotOptimize(
        lookUp([&headers](const char* name) { return headers.find(name) != headers.end() ? 1u : 0u; }));
    return headers.isValid();
  });
}

template <bool isRequest>
void beastParse(benchmark::State& state, const std::vector<std::string>& heads) {
  measure(state, heads, [](const std::string& head) {
    beast::http::parser<isRequest, beast::http::empty_body> parser;
    beast::error_code ec;
    parser.put(boost::asio::buffer(head.data(), head.size()), ec);
    const auto& fields = parser.get();
    benchmark::DoNotOptimize(
        lookUp([&fields](const char* name) { return fields.find(name) != fields.end() ? 1u : 0u; }));
    return !ec && parser.is_header_done();
  });
}

void BM_RequestHeads_MessageHeaders(benchmark::State& state) {
  ours(state, requestHeads(), MessageHeaders::Kind::Request);
}
void BM_RequestHeads_Beast(benchmark::State& state) { beastParse<true>(state, requestHeads()); }
void BM_ResponseHeads_MessageHeaders(benchmark::State& state) {
  ours(state, responseHeads(), MessageHeaders::Kind::Response);
}
void BM_ResponseHeads_Beast(benchmark::State& state) { beastParse<false>(state, responseHeads()); }

BENCHMARK(BM_RequestHeads_MessageHeaders);
BENCHMARK(BM_RequestHeads_Beast);
BENCHMARK(BM_ResponseHeads_MessageHeaders);
BENCHMARK(BM_ResponseHeads_Beast);

// Sizes and field counts of the heads, so the set can be checked against
// what it claims to be.
void BM_HeadSet(benchmark::State& state) {
  for (auto _ : state) {
  }
  std::size_t smallest = ~std::size_t{0}, largest = 0;
  for (const auto& set : {requestHeads(), responseHeads()}) {
    for (const std::string& head : set) {
      smallest = std::min(smallest, head.size());
      largest = std::max(largest, head.size());
    }
  }
  state.counters["min_bytes"] = static_cast<double>(smallest);
  state.counters["max_bytes"] = static_cast<double>(largest);
}
BENCHMARK(BM_HeadSet)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
