// HTTPS with WinHTTP: the Windows trust store and proxy settings, certificate checks on, no
// redirect followed. WinHTTP's synchronous calls run on a thread of their own; at the deadline
// the caller gets its answer and the request's handles are closed, which ends the call.

#include <windows.h>
#include <bcrypt.h>
#include <winhttp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cwchar>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/https.hpp"

namespace tolvenar::platform {

namespace asio = boost::asio;
using Kind = TransportError::Kind;

namespace {

// Measures first, then converts: the first call returns the number of UTF-16 units, the second
// fills the string. "é" is two bytes in UTF-8 and comes out as one wchar_t. Empty text returns
// early because MultiByteToWideChar reports a zero length as an error; a failed measurement also
// gives an empty string, with no exception.
std::wstring wideText(std::string_view text) {
  if (text.empty()) return {};
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
  if (size > 0) ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

// The handles of one request. Closed once, by the worker at the end or by the deadline.
struct Call {
  // Guards the four fields below, which the request thread and the event loop's side both touch.
  std::mutex mutex;
  HINTERNET connection = nullptr;
  HINTERNET request = nullptr;
  // Set by the first close() and not reset, so exchange() can tell that the call was given up
  // before its handles were stored.
  bool cut = false;
  bool timedOut = false;

  void close(bool byDeadline) {
    std::lock_guard lock(mutex);
    // Only the first close counts as the deadline's: a call already cut by the client's destructor
    // is not relabelled as a timeout.
    if (byDeadline && !cut) timedOut = true;
    cut = true;
    if (request) ::WinHttpCloseHandle(request);
    if (connection) ::WinHttpCloseHandle(connection);
    // Cleared so that a second close(), such as the one from Forget after the deadline, finds
    // nothing left to close.
    request = connection = nullptr;
  }
  bool isTimedOut() {
    std::lock_guard lock(mutex);
    return timedOut;
  }
};

// Only codes missing from the list depend on `answered`: the same dropped connection is Connect
// while sending and Interrupted once the request has gone out.
Kind kindOf(DWORD error, bool answered) {
  switch (error) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return Kind::Resolve;
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return Kind::Connect;
    case ERROR_WINHTTP_TIMEOUT:
      return Kind::Timeout;
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
      return Kind::Certificate;
    default:
      return answered ? Kind::Interrupted : Kind::Connect;
  }
}

// Closing the handles at the deadline makes the blocked WinHTTP call fail with some other code, so
// the timeout flag is looked at before the code. The caller passes GetLastError() as an argument,
// which reads it before the lock is taken here.
[[noreturn]] void fail(Call& call, DWORD error, bool answered, const std::string& host) {
  const Kind kind = call.isTimedOut() ? Kind::Timeout : kindOf(error, answered);
  throw TransportError(kind, transportMessage(kind, host, "WinHTTP " + std::to_string(error)));
}

HttpsReply exchange(HINTERNET session, Call& call, const HttpsRequest& request, const HttpsTarget& target) {
  const std::string& host = target.host;
  HINTERNET connection = ::WinHttpConnect(session, wideText(host).c_str(), target.port, 0);
  if (!connection) fail(call, ::GetLastError(), false, host);
  const std::wstring method = wideText(request.method);
  const std::wstring path = wideText(target.target);
  HINTERNET handle = ::WinHttpOpenRequest(connection, method.c_str(), path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                          WINHTTP_DEFAULT_ACCEPT_TYPES, target.secure ? WINHTTP_FLAG_SECURE : 0);
  {
    // Both handles are published under one lock, so close() sees either both or neither.
    std::lock_guard lock(call.mutex);
    call.connection = connection;
    call.request = handle;
    // close() came first and found null handles, so they are closed here. The fields go back to
    // null to keep a later close() from closing them again, and the null `handle` ends the
    // exchange below before anything is sent.
    if (call.cut) {
      if (handle) ::WinHttpCloseHandle(handle);
      ::WinHttpCloseHandle(connection);
      call.request = call.connection = nullptr;
      handle = nullptr;
    }
  }
  if (!handle) fail(call, ERROR_WINHTTP_OPERATION_CANCELLED, false, host);

  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  ::WinHttpSetOption(handle, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
  DWORD noCookies = WINHTTP_DISABLE_COOKIES;
  ::WinHttpSetOption(handle, WINHTTP_OPTION_DISABLE_FEATURE, &noCookies, sizeof noCookies);
  // The count is clamped to what an int holds: 30000 passes unchanged, 3000000000 becomes
  // 2147483647. WinHTTP applies the limit to each phase separately, so the deadline for the whole
  // request is kept by the timer in send().
  const int limit = static_cast<int>(std::min<long long>(request.deadline.count(), 0x7fffffff));
  ::WinHttpSetTimeouts(handle, limit, limit, limit, limit);

  std::wstring headers;
  for (const auto& [name, value] : request.headers) headers += wideText(name) + L": " + wideText(value) + L"\r\n";
  // The whole body goes out with the send call, so its size is given both as the data at hand and
  // as the total length, and no separate write follows.
  const DWORD bodySize = static_cast<DWORD>(request.body.size());
  const BOOL sent = ::WinHttpSendRequest(
      handle, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(), static_cast<DWORD>(headers.size()),
      bodySize ? const_cast<char*>(request.body.data()) : WINHTTP_NO_REQUEST_DATA, bodySize, bodySize, 0);
  if (!sent) fail(call, ::GetLastError(), false, host);
  // From here the request has gone out: a connection that ends is an interrupted exchange.
  if (!::WinHttpReceiveResponse(handle, nullptr)) fail(call, ::GetLastError(), true, host);

  HttpsReply reply;
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!::WinHttpQueryHeaders(handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                             &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    fail(call, ::GetLastError(), true, host);
  }
  reply.status = static_cast<int>(status);
  // WinHTTP counts this buffer in bytes, hence sizeof: 128 bytes for 64 characters. A standard
  // HTTP date takes 29. When the header is absent or too long the query fails and the date stays
  // empty, which is not an error.
  wchar_t date[64] = {};
  DWORD dateSize = sizeof date;
  if (::WinHttpQueryHeaders(handle, WINHTTP_QUERY_DATE, WINHTTP_HEADER_NAME_BY_INDEX, date, &dateSize,
                            WINHTTP_NO_HEADER_INDEX)) {
    // An HTTP date is plain ASCII; anything else is dropped rather than guessed.
    for (const wchar_t* c = date; *c; ++c) {
      if (*c < 0x20 || *c > 0x7e) {
        reply.date.clear();
        break;
      }
      reply.date += static_cast<char>(*c);
    }
  }
  for (;;) {
    DWORD available = 0;
    if (!::WinHttpQueryDataAvailable(handle, &available)) fail(call, ::GetLastError(), true, host);
    if (available == 0) break;
    // Tested before the body grows. With a limit of 1000 and 900 bytes held, 100 more are accepted
    // and 200 more throw TooLarge.
    if (reply.body.size() + available > request.replyLimit) {
      const Kind kind = Kind::TooLarge;
      throw TransportError(kind, transportMessage(kind, host));
    }
    const std::size_t at = reply.body.size();
    reply.body.resize(at + available);
    DWORD read = 0;
    if (!::WinHttpReadData(handle, reply.body.data() + at, available, &read)) fail(call, ::GetLastError(), true, host);
    // A read may return less than was announced; the unused tail is cut off so the next block
    // follows on directly.
    reply.body.resize(at + read);
  }
  // WinHTTP ends a body cut short by the server as if it were whole.
  wchar_t length[32] = {};
  DWORD lengthSize = sizeof length;
  // A reply without Content-Length, such as a chunked one, fails this query and skips the check.
  // With a declared 500 and 320 bytes received, the reply is reported as Interrupted.
  if (::WinHttpQueryHeaders(handle, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, length, &lengthSize,
                            WINHTTP_NO_HEADER_INDEX) &&
      std::wcstoull(length, nullptr, 10) != reply.body.size()) {
    const Kind kind = Kind::Interrupted;
    throw TransportError(kind, transportMessage(kind, host));
  }
  return reply;
}

// The WinHTTP session, closed once the client and every request thread are done with it.
using Session = std::shared_ptr<void>;

Session openSession() {
  // The user's proxy settings where this Windows reads them, else WinHTTP's own.
  HINTERNET session = ::WinHttpOpen(L"Tolvenar-moteur", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                    WINHTTP_NO_PROXY_BYPASS, 0);
  if (!session) {
    session = ::WinHttpOpen(L"Tolvenar-moteur", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                            WINHTTP_NO_PROXY_BYPASS, 0);
  }
  if (!session) return nullptr;
  return Session(session, [](void* handle) { ::WinHttpCloseHandle(handle); });
}

// Where a request thread leaves its outcome for the event loop. The waiting coroutine wakes on
// the timer: cancelled when the outcome arrives, expired at the deadline.
struct Pending {
  explicit Pending(asio::any_io_executor executor) : timer(executor) {}
  asio::steady_timer timer;
  std::optional<HttpsReply> reply;
  std::exception_ptr failure;
  // Tells the two wake-ups apart. It is set on the coroutine's executor along with the outcome, so
  // an outcome delivered just as the timer expires is still used.
  bool finished = false;
};

// Open while the client lives: a request thread ending later has no loop left to tell.
struct Gate {
  // The request thread holds this from its check of `open` until its post is done, so the client
  // cannot finish closing the gate in between.
  std::mutex mutex;
  bool open = true;
};

}  // namespace

// Held by shared_ptr: a send() still suspended keeps it alive after the client itself is gone.
struct HttpsClient::Impl {
  asio::io_context& io;
  Session session = openSession();
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::mutex mutex;
  std::uint64_t next = 0;
  std::map<std::uint64_t, std::shared_ptr<Call>> calls;

  explicit Impl(asio::io_context& context) : io(context) {}
};

HttpsClient::HttpsClient(asio::io_context& io) : impl_(std::make_shared<Impl>(io)) {}

HttpsClient::~HttpsClient() {
  {
    // The gate closes before the calls are cut, so threads woken by the cut find it closed and
    // post nothing.
    std::lock_guard lock(impl_->gate->mutex);
    impl_->gate->open = false;
  }
  std::map<std::uint64_t, std::shared_ptr<Call>> calls;
  {
    std::lock_guard lock(impl_->mutex);
    // Copied so that the handles are closed without holding the mutex that Forget also takes; the
    // shared pointers keep each Call alive meanwhile.
    calls = impl_->calls;
  }
  for (auto& [id, call] : calls) call->close(false);
}

asio::awaitable<HttpsReply> HttpsClient::send(HttpsRequest request) {
  const HttpsTarget target = parseHttpsUrl(request.url);
  checkHeaders(request.headers);
  // After a suspension the client may have been destroyed, so the coroutine works from its own
  // copy and not through `this`.
  auto impl = impl_;
  if (!impl->session) {
    const Kind kind = Kind::Connect;
    throw TransportError(kind, transportMessage(kind, target.host, "WinHTTP " + std::to_string(::GetLastError())));
  }
  auto call = std::make_shared<Call>();
  std::uint64_t id = 0;
  {
    std::lock_guard lock(impl->mutex);
    id = impl->next++;
    impl->calls.emplace(id, call);
  }
  // Runs however the coroutine ends: a reply, an exception or the destruction of its frame. The
  // reference to Impl stays valid because the local `impl` is declared earlier and so destroyed
  // later.
  struct Forget {
    Impl& impl;
    std::uint64_t id;
    std::shared_ptr<Call> call;
    ~Forget() {
      call->close(false);
      std::lock_guard lock(impl.mutex);
      impl.calls.erase(id);
    }
  } forget{*impl, id, call};

  auto executor = co_await asio::this_coro::executor;
  auto pending = std::make_shared<Pending>(executor);
  // Set before `request` is moved into the thread below. The target is copied there instead, since
  // the timeout message still needs its host.
  pending->timer.expires_after(request.deadline);
  // One thread per request, never joined: closing the handles ends WinHTTP's call on Windows,
  // but Wine's may stay blocked until the server closes, and nothing here must wait for it.
  std::thread([session = impl->session, gate = impl->gate, call, pending, executor, request = std::move(request),
               target]() {
    std::optional<HttpsReply> reply;
    std::exception_ptr failure;
    try {
      reply = exchange(static_cast<HINTERNET>(session.get()), *call, request, target);
    } catch (...) {
      // An exception leaving a thread's function would terminate the process, so it is carried to
      // the coroutine and rethrown there with its type intact.
      failure = std::current_exception();
    }
    std::lock_guard lock(gate->mutex);
    if (!gate->open) return;
    // Posted because the timer must not be touched from two threads at once. The handler shares
    // ownership of `pending`, so an outcome arriving after the timeout still has somewhere to go,
    // though nobody reads it.
    asio::post(executor, [pending, reply = std::move(reply), failure]() mutable {
      pending->reply = std::move(reply);
      pending->failure = failure;
      pending->finished = true;
      pending->timer.cancel();
    });
  }).detach();

  // as_tuple returns the error code instead of throwing it; otherwise the cancel that announces an
  // outcome would surface as an exception.
  co_await pending->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!pending->finished) {
    // Marks the call as timed out and closes its handles; the exception follows at once, without
    // waiting for the thread.
    call->close(true);
    const Kind kind = Kind::Timeout;
    throw TransportError(kind, transportMessage(kind, target.host));
  }
  if (pending->failure) std::rethrow_exception(pending->failure);
  co_return std::move(*pending->reply);
}

std::array<unsigned char, 32> sha256(std::string_view bytes) {
  std::array<unsigned char, 32> out{};
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (::BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0) {
    throw std::runtime_error("Empreinte SHA-256 indisponible.");
  }
  BCRYPT_HASH_HANDLE hash = nullptr;
  // BCrypt statuses are negative on failure. Each step runs only if the previous ones succeeded,
  // and the result is tested after the cleanup, so a failure releases the handles too.
  bool ok = ::BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) >= 0;
  ok = ok && ::BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())),
                              static_cast<ULONG>(bytes.size()), 0) >= 0;
  ok = ok && ::BCryptFinishHash(hash, out.data(), static_cast<ULONG>(out.size()), 0) >= 0;
  if (hash) ::BCryptDestroyHash(hash);
  ::BCryptCloseAlgorithmProvider(algorithm, 0);
  if (!ok) throw std::runtime_error("Empreinte SHA-256 indisponible.");
  return out;
}

}  // namespace tolvenar::platform
