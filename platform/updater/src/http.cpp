/*
 * Fetches one https URL with libcurl, into a string or into an open file descriptor. Both entry
 * points fill a Sink and hand it to get, which sets the options, runs the transfer and turns the
 * outcome into an error text. While the transfer runs, libcurl passes each piece of the body to
 * on_data, which applies the size limit, stores the bytes and reports progress. The reason for a
 * refused piece travels back in the Sink, as libcurl itself reports just a failed write.
 */
#include "http.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

namespace ovek_updater::detail {
namespace {

// State of one transfer, shared by get and on_data through CURLOPT_WRITEDATA. It borrows its
// pointers and the descriptor, so they must outlive the call to get.
struct Sink {
  std::uint64_t max_bytes = 0;
  std::uint64_t received = 0;
  bool too_large = false;
  std::string write_error;
  std::string* text = nullptr;  // either text or fd
  int fd = -1;
  const ProgressFn* on_chunk = nullptr;
  CURL* curl = nullptr;
};

size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  // The limit is tested before anything is stored or counted. With max_bytes 100 and 90 received,
  // a piece of 20 is refused whole and received stays at 90.
  if (sink->received + n > sink->max_bytes) {
    sink->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  sink->received += n;
  if (sink->text) {
    sink->text->append(data, n);
  } else {
    size_t done = 0;
    // write may take fewer bytes than asked, so the loop goes on from done until the piece is
    // stored; an interrupted call is simply repeated.
    while (done < n) {
      ssize_t w = write(sink->fd, data + done, n - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        sink->write_error = std::strerror(errno);
        return CURL_WRITEFUNC_ERROR;
      }
      done += static_cast<size_t>(w);
    }
  }
  if (sink->on_chunk && *sink->on_chunk) {
    curl_off_t total = -1;
    std::optional<std::uint64_t> announced;
    // libcurl gives -1 when the server announced no length; the callback then gets an empty
    // optional rather than a false total.
    if (curl_easy_getinfo(sink->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total) == CURLE_OK &&
        total >= 0) {
      announced = static_cast<std::uint64_t>(total);
    }
    (*sink->on_chunk)(n, announced);
  }
  return n;
}

std::expected<void, std::string> get(const std::string& url, const HttpLimits& limits, Sink& sink) {
  // curl_global_init must run once, before the first handle is made, even when several threads
  // fetch at the same time.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::unexpected("libcurl could not be set up");
  CURL* c = curl.get();
  sink.curl = c;
  sink.max_bytes = limits.max_bytes;
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!limits.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, limits.ca_file.c_str());
  // Stops early when the announced length is over the limit. A body without an announced length is
  // caught by the count in on_data.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, limits.connect_timeout_seconds);
  // Together with the next option: a transfer slower than 1 byte per second for
  // stall_timeout_seconds is given up.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, limits.stall_timeout_seconds);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, limits.total_timeout_seconds);
  // Keeps libcurl from using signals for time-outs, which would be unsuitable in a program with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "tarnveil-desktop");
  CURLcode rc = curl_easy_perform(c);
  // The reasons left by on_data come before rc, because both would otherwise show up as the same
  // general write error.
  if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    return std::unexpected(url + ": larger than " + std::to_string(limits.max_bytes) + " bytes");
  }
  if (!sink.write_error.empty()) return std::unexpected("could not write the download: " + sink.write_error);
  if (rc != CURLE_OK) {
    return std::unexpected(url + ": " + (error[0] ? std::string(error) : curl_easy_strerror(rc)));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // The status is checked after the transfer, so the body of an error answer may already be in the
  // descriptor; on failure the caller must not use what was written.
  if (status != 200) return std::unexpected(url + ": the server answered HTTP " + std::to_string(status));
  return {};
}

}  // namespace

std::expected<std::string, std::string> fetch_text(const std::string& url, const HttpLimits& limits) {
  std::string text;
  Sink sink;
  sink.text = &text;
  if (auto r = get(url, limits, sink); !r) return std::unexpected(r.error());
  return text;
}

std::expected<void, std::string> download_to_fd(const std::string& url, const HttpLimits& limits,
                                                int fd, const ProgressFn& on_chunk) {
  Sink sink;
  sink.fd = fd;
  sink.on_chunk = &on_chunk;
  return get(url, limits, sink);
}

}  // namespace ovek_updater::detail
