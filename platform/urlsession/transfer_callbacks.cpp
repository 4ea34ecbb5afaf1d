/*
 * Connects libcurl easy handles to a Transfer: it sets a handle's options, then answers the
 * callbacks libcurl makes. Received bytes go from onWrite through the decoder, if there is one, to
 * sinkDecoded, which delivers them or holds them in early_ while the gate is asking. When the
 * receiver cannot take more, onWrite pauses libcurl, and resumeReceiving later goes on from the
 * same place. Bytes to send come from onRead, are rewound by onSeek and counted by onProgress. A
 * failure inside a callback is left in callbackFailure_, because the return value can only stop
 * libcurl, not say why.
 */
#include "platform/urlsession/transfer_callbacks.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include "platform/urlsession/close_on_exec_sockets.h"
#include "platform/urlsession/content_decoder.h"
#include "platform/urlsession/delivery.h"
#include "platform/urlsession/response_head.h"
#include "platform/urlsession/stream_pump.h"
#include "platform/urlsession/task_access.h"
#include "platform/urlsession/transfer.h"

namespace platform::detail {
namespace {

// The user pointer is the Transfer stored by setHopOptions, so that object has to outlive the
// handle's use of it. libcurl gives the length as two factors whose product is the byte count.
size_t headerTrampoline(char* data, size_t size, size_t count, void* user) {
  return static_cast<Transfer*>(user)->onHeader(data, size * count);
}
size_t writeTrampoline(char* data, size_t size, size_t count, void* user) {
  return static_cast<Transfer*>(user)->onWrite(data, size * count);
}
size_t readTrampoline(char* buffer, size_t size, size_t count, void* user) {
  return static_cast<Transfer*>(user)->onRead(buffer, size * count);
}
int seekTrampoline(void* user, curl_off_t offset, int origin) {
  return static_cast<Transfer*>(user)->onSeek(offset, origin);
}
// libcurl passes total and current for the download, then the same pair for the upload; only the
// two running counts go on.
int progressTrampoline(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  return static_cast<Transfer*>(user)->onProgress(dlnow, ulnow);
}
CURLcode sslContextTrampoline(CURL*, void* sslContext, void* user) {
  static_cast<Transfer*>(user)->onSSLContext(sslContext);
  return CURLE_OK;
}

// libcurl reports a phase that was not reached as 0 microseconds, which becomes an empty date
// rather than the start time. So 0 gives nothing, and 250000 gives start plus 250 ms.
std::optional<std::chrono::system_clock::time_point> offsetDate(
    std::chrono::system_clock::time_point start, curl_off_t micros) {
  if (micros <= 0) return std::nullopt;
  return start + std::chrono::microseconds(micros);
}

// 524288 bytes, typed long because curl_easy_setopt is variadic and reads this option as a long; a
// plain int would not be converted.
constexpr long kUploadBufferSize = 512L * 1024;

}  // namespace

void setHopOptions(CURL* h, Transfer* transfer, const std::string& url, double idleSeconds,
                   char* errorBuffer) {
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // libcurl copies the URL but only keeps this pointer, so the buffer must stay alive until the
  // handle is given another one or is no longer used.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, transfer);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, transfer);
  curl_easy_setopt(h, CURLOPT_READDATA, transfer);
  curl_easy_setopt(h, CURLOPT_SEEKDATA, transfer);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, transfer);
  // Whole milliseconds, so 1.5 seconds becomes 1500. A value that truncates to 0 selects libcurl's
  // default connect timeout instead of an immediate one.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(idleSeconds * 1000));
}

void setCommonOptions(CURL* h, Transfer* transfer, const std::string& url, double idleSeconds,
                      char* errorBuffer) {
  setHopOptions(h, transfer, url, idleSeconds, errorBuffer);
  // Transfers run on threads of their own, where libcurl must not use signals for its timeouts.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  openSocketsCloseOnExec(h);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Bodies are decoded by the transfer, a slice at a time (content_decoder.h);
  // the Accept-Encoding field is set with the other header fields.
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, headerTrampoline);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, writeTrampoline);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, readTrampoline);
  curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, seekTrampoline);
  // The delegate (or default handling, which checks chain and host against
  // the system store) decides trust inside the handshake; libcurl's own
  // checks would only repeat or contradict it.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  // A resumed TLS session sends no certificate again, which would leave the trust decision in the
  // handshake nothing to look at. Without the cache each new connection makes a full handshake.
  curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, sslContextTrampoline);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  // Larger reads mean fewer system calls, callbacks and deliveries for big
  // bodies. The buffer lives with the (reused) easy handle, and delivered
  // chunks come back for reuse, so its size costs no allocation per read.
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024);
  // The same for bodies sent: libcurl's 64 KB default means a read callback,
  // a progress report and a send() per 64 KB. libcurl allocates the buffer
  // only for a handle that uploads.
  curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize);
}

// Progress calls are off in a fresh handle, so NOPROGRESS has to be cleared as well as the
// function set. setHopOptions does not set this data pointer; it is set here, per hop.
void enableProgress(CURL* h, Transfer* transfer) {
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, progressTrampoline);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, transfer);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
}

// libcurl calls this once per complete head line, the status line and the closing blank line
// included. Returning the length accepts the line; any other value ends the transfer with a write
// error.
std::size_t Transfer::onHeader(const char* data, std::size_t length) {
  // The engine reads the clock before curl_multi_perform, so the callbacks of one turn share that
  // time and need no clock call each.
  lastActivity_ = engine_.turnTime();
  if (!hop_) return length;
  const auto kind = readResponseHeadLine(std::string_view(data, length),
                                         {hop_->statusLineVersion, hop_->status, hop_->fields});
  if (kind == ResponseHeadLine::status) {
    // A new response on this hop (after 100-continue, or libcurl's own
    // authentication round): what was kept of the last one goes too.
    hop_->heldBody.clear();
    // Any kind but final makes onWrite hold the body back, so nothing of the new response is
    // delivered before its head has been judged.
    hop_->kind = HopKind::pending;
  } else if (kind == ResponseHeadLine::end) {
    if (hop_->status >= 200) {
      onHeadersComplete();
      if (callbackFailure_) return 0;
    } else {
      hop_->fields.clear();  // an interim (1xx) response
    }
  }
  return length;
}

// Three answers are possible: the full length when the bytes were delivered or stored, the pause
// code when libcurl must keep them, and 0 to end the transfer.
std::size_t Transfer::onWrite(const char* data, std::size_t length) {
  lastActivity_ = engine_.turnTime();
  if (!hop_ || finished_) return 0;
  if (hop_->kind != HopKind::final) {
    // A redirect's or challenge's body (or a body whose hop is not decided
    // yet) is kept until the hop ends: no more of it than of any kept body.
    if (overBufferLimit(static_cast<std::int64_t>(hop_->heldBody.size()), length)) return 0;
    appendBytes(hop_->heldBody, data, length);
    return length;
  }
  // libcurl keeps a refused read and offers it again once unpaused; what it
  // keeps is at most one read of the wire, as it does not decode.
  if (decodePending_ || receiveBlocked()) {
    // Both flags are set before pausing: recvPaused_ is what resumeReceiving checks before it lets
    // libcurl offer the same bytes again.
    recvPaused_ = true;
    hop_->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  // A blocked drain still counts as accepted, since takeBody has copied the rest. Pausing here
  // instead would make libcurl offer bytes that were already decoded.
  if (takeBody(reinterpret_cast<const std::uint8_t*>(data), length) == Drain::failed) return 0;
  return callbackFailure_ ? 0 : length;
}

// Not a pure query: once the window says to wait, windowPaused_ stays set and the window is not
// asked again until onWindowOpened clears it. While the gate is asking, only the size of early_
// counts.
bool Transfer::receiveBlocked() {
  if (gate_ == Gate::asking) return early_.size() >= kEarlyLimit;
  if (!window_) return false;
  if (windowPaused_) return true;
  if (!window_->shouldWait()) return false;
  windowPaused_ = true;
  return true;
}

void Transfer::sinkDecoded(const std::uint8_t* data, std::size_t length) {
  if (gate_ == Gate::asking) {
    early_.insert(early_.end(), data, data + length);
    return;
  }
  deliverBody(reinterpret_cast<const char*>(data), length);
}

Transfer::Drain Transfer::takeBody(const std::uint8_t* data, std::size_t length) {
  if (!decoder_) {
    sinkDecoded(data, length);
    return callbackFailure_ ? Drain::failed : Drain::done;
  }
  decoder_->feed({data, length});
  const Drain result = drainDecoder();
  if (result == Drain::blocked) {
    // The decoder refers to the caller's bytes: what it has not taken in yet
    // is kept here until it goes on.
    const std::size_t rest = decoder_->unconsumedInput();
    // The caller's bytes are valid only during the callback. With 1000 bytes fed and 300
    // unconsumed, the last 300 are copied and the decoder is pointed at the copy, so rawPending_
    // must not change until the drain is done.
    rawPending_.assign(data + length - rest, data + length);
    decoder_->feed(rawPending_);
    decodePending_ = true;
  }
  return result;
}

Transfer::Drain Transfer::drainDecoder() {
  for (;;) {
    // Asked before each slice, so early_ can pass its limit by one slice at most. It also comes
    // before the decoder can ask for input, so a drain may report blocked with nothing left to
    // decode; the next drain then simply ends.
    if (receiveBlocked()) return Drain::blocked;
    std::span<const std::uint8_t> slice;
    switch (decoder_->next(&slice)) {
      case ContentDecoder::Status::output:
        sinkDecoded(slice.data(), slice.size());
        if (callbackFailure_) return Drain::failed;
        continue;
      case ContentDecoder::Status::needInput:
      case ContentDecoder::Status::end:
        return Drain::done;
      case ContentDecoder::Status::error:
        callbackFailure_ = URLErrorCode::cannotDecodeContentData;
        callbackFailureDetail_ =
            "the body could not be decoded: " + std::string(decoder_->errorText());
        return Drain::failed;
    }
  }
}

void Transfer::onWindowOpened() {
  // Without windowPaused_ nobody is waiting on the window, so a repeated call does nothing.
  if (finished_ || !windowPaused_) return;
  windowPaused_ = false;
  resumeReceiving();
}

// Works in a fixed order: leftover input first, then a finish that was put off, then libcurl.
// Unpausing earlier would let new bytes overtake those in rawPending_, and finishing earlier would
// cut off the end of the body.
void Transfer::resumeReceiving() {
  if (finished_ || !hop_) return;
  // Failing or finishing below may drop the last other reference to this transfer.
  auto self = shared_from_this();
  if (decodePending_) {
    const Drain result = drainDecoder();
    if (result == Drain::failed) return failReceiving();
    // decodePending_ stays set and rawPending_ stays filled, so the next call continues here.
    if (result == Drain::blocked) return;
    decodePending_ = false;
    // Swapping with an empty buffer frees the memory; clear() would keep its capacity.
    Bytes().swap(rawPending_);
  }
  if (deferredFinish_) {
    deferredFinish_ = false;
    return finishFinalHop();
  }
  // Asked again because the drain above may have filled the window anew.
  if (recvPaused_ && !receiveBlocked()) {
    recvPaused_ = false;
    // Keeps the time spent paused from counting as time without activity.
    lastActivity_ = Clock::now();
    applyPause();
  }
}

// onWrite can end a hop by returning 0 to libcurl, but resumeReceiving has no such answer to give,
// so the handle is detached here. That must not happen inside a libcurl callback, where a handle
// cannot be removed.
void Transfer::failReceiving() {
  if (hop_ && attached_) {
    // Before the detach, while the handle still holds this hop's timings and sizes.
    recordTransaction();
    engine_.detach(static_cast<CURL*>(hop_->handle));
    attached_ = false;
  }
  fail(callbackFailure_.value_or(URLErrorCode::cannotDecodeContentData), callbackFailureDetail_);
}

// Returning 0 tells libcurl that the body is complete, so a source that is merely empty for now
// has to pause instead.
std::size_t Transfer::onRead(char* buffer, std::size_t length) {
  lastActivity_ = engine_.turnTime();
  switch (bodyKind_) {
    case BodyKind::none:
      return 0;
    case BodyKind::memory: {
      const auto size = static_cast<std::int64_t>(memoryBody_->size());
      // The smaller of the free space and what is left. A 600000-byte body read into 524288-byte
      // buffers gives 524288, then 75712, then 0.
      const auto n =
          std::min<std::int64_t>(static_cast<std::int64_t>(length), size - hop_->bodyOffset);
      if (n <= 0) return 0;
      std::copy_n(memoryBody_->data() + hop_->bodyOffset, n, buffer);
      hop_->bodyOffset += n;
      return static_cast<std::size_t>(n);
    }
    case BodyKind::file: {
      // The descriptor's own position decides what is read; bodyOffset only follows it.
      const auto n = ::read(bodyFile_, buffer, length);
      if (n < 0) {
        callbackFailure_ = URLErrorCode::requestBodyStreamExhausted;
        callbackFailureDetail_ = "the upload file could not be read";
        return CURL_READFUNC_ABORT;
      }
      hop_->bodyOffset += n;
      return static_cast<std::size_t>(n);
    }
    case BodyKind::stream: {
      bool wouldBlock = false;
      bool failed = false;
      const auto n = pump_->take(buffer, length, &wouldBlock, &failed);
      // Bytes in hand go out first, whatever the flags say. With none, failure is checked before
      // waiting, and neither flag means the stream has ended.
      if (n > 0) {
        hop_->bodyOffset += static_cast<std::int64_t>(n);
        return n;
      }
      if (failed) {
        callbackFailure_ = URLErrorCode::requestBodyStreamExhausted;
        callbackFailureDetail_ = "the body stream failed";
        return CURL_READFUNC_ABORT;
      }
      if (wouldBlock) {
        sendPaused_ = true;
        hop_->paused = true;
        return CURL_READFUNC_PAUSE;
      }
      return 0;
    }
  }
  return 0;
}

// libcurl calls this to rewind a body it has to send again. FAIL ends the transfer, while CANTSEEK
// leaves libcurl free to find another way.
int Transfer::onSeek(std::int64_t offset, int origin) {
  if (origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  switch (bodyKind_) {
    case BodyKind::none:
      return CURL_SEEKFUNC_OK;
    case BodyKind::memory:
      // An offset equal to the size is valid: the next onRead returns 0.
      if (offset < 0 || offset > static_cast<std::int64_t>(memoryBody_->size()))
        return CURL_SEEKFUNC_FAIL;
      hop_->bodyOffset = offset;
      return CURL_SEEKFUNC_OK;
    case BodyKind::file:
      if (::lseek(bodyFile_, offset, SEEK_SET) < 0) return CURL_SEEKFUNC_FAIL;
      hop_->bodyOffset = offset;
      return CURL_SEEKFUNC_OK;
    case BodyKind::stream:
      // placeholder
      return CURL_SEEKFUNC_CANTSEEK;
  }
  return CURL_SEEKFUNC_CANTSEEK;
}

int Transfer::onProgress(std::int64_t, std::int64_t uploadNow) {
  if (!hop_ || finished_) return 0;
  // Only growth is reported: counts of 1000, 1000 and 3000 give deltas of 1000, nothing and 2000.
  if (uploadNow > hop_->sentReported) {
    lastActivity_ = Clock::now();
    const std::int64_t delta = uploadNow - hop_->sentReported;
    hop_->sentReported = uploadNow;
    TaskAccess::setBytesSent(*task_, uploadNow);
    scheduleUploadProgress(delta, uploadNow);
  }
  return 0;
}

void Transfer::recordTransaction() {
  // Runs once per hop, and a hop without a handle counts only if it was queued.
  if (!hop_ || hop_->recorded || (!hop_->handle && !queued_)) return;
  hop_->recorded = true;
  URLSessionTaskTransactionMetrics m;
  m.request = hop_->request;
  m.response = hop_->response;
  m.fetchStartDate = hop_->startDate;
  m.resourceFetchType = URLSessionTaskTransactionMetrics::ResourceFetchType::networkLoad;
  if (!hop_->handle) {
    // Ended while waiting for a connection slot: nothing went on the wire.
    transactions_.push_back(std::move(m));
    return;
  }
  CURL* h = static_cast<CURL*>(hop_->handle);
  curl_off_t lookup = 0, connect = 0, appConnect = 0, preTransfer = 0, startTransfer = 0, total = 0;
  curl_easy_getinfo(h, CURLINFO_NAMELOOKUP_TIME_T, &lookup);
  curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connect);
  curl_easy_getinfo(h, CURLINFO_APPCONNECT_TIME_T, &appConnect);
  curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &preTransfer);
  curl_easy_getinfo(h, CURLINFO_STARTTRANSFER_TIME_T, &startTransfer);
  curl_easy_getinfo(h, CURLINFO_TOTAL_TIME_T, &total);
  long connects = 0;
  curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects);
  // Zero new connections also fits a hop that failed before connecting; the pretransfer time tells
  // the two apart.
  m.isReusedConnection = connects == 0 && preTransfer > 0;
  const auto start = hop_->startDate;
  if (!m.isReusedConnection && connect > 0) {
    m.domainLookupStartDate = start;
    m.domainLookupEndDate = offsetDate(start, lookup).value_or(start);
    m.connectStartDate = m.domainLookupEndDate;
    // libcurl's times all count from the start. With lookup 5 ms, connect 20 ms and TLS done at 60
    // ms, the connect span is 5 to 60 and the secure span 20 to 60.
    m.connectEndDate = offsetDate(start, appConnect > 0 ? appConnect : connect);
    if (appConnect > 0) {
      m.secureConnectionStartDate = offsetDate(start, connect);
      m.secureConnectionEndDate = offsetDate(start, appConnect);
    }
  }
  m.requestStartDate = offsetDate(start, preTransfer);
  m.requestEndDate = offsetDate(start, startTransfer > 0 ? startTransfer : preTransfer);
  m.responseStartDate = offsetDate(start, startTransfer);
  m.responseEndDate = offsetDate(start, total);
  long httpVersion = 0;
  curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &httpVersion);
  switch (httpVersion) {
    case CURL_HTTP_VERSION_1_0:
      m.networkProtocolName = "http/1.0";
      break;
    case CURL_HTTP_VERSION_1_1:
      m.networkProtocolName = "http/1.1";
      break;
    case CURL_HTTP_VERSION_2_0:
      m.networkProtocolName = "h2";
      break;
    case CURL_HTTP_VERSION_3:
      m.networkProtocolName = "h3";
      break;
    default:
      break;
  }
  long headerSize = 0, requestSize = 0;
  curl_easy_getinfo(h, CURLINFO_HEADER_SIZE, &headerSize);
  curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &requestSize);
  curl_off_t uploaded = 0, downloaded = 0;
  curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &uploaded);
  curl_easy_getinfo(h, CURLINFO_SIZE_DOWNLOAD_T, &downloaded);
  m.countOfResponseHeaderBytesReceived = headerSize;
  m.countOfRequestBodyBytesSent = uploaded;
  m.countOfRequestHeaderBytesSent = std::max<std::int64_t>(0, requestSize - uploaded);
  m.countOfResponseBodyBytesReceived = downloaded;
  char* ip = nullptr;
  long port = 0;
  if (curl_easy_getinfo(h, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip && *ip) m.remoteAddress = ip;
  if (curl_easy_getinfo(h, CURLINFO_PRIMARY_PORT, &port) == CURLE_OK && port > 0)
    m.remotePort = port;
  if (curl_easy_getinfo(h, CURLINFO_LOCAL_IP, &ip) == CURLE_OK && ip && *ip) m.localAddress = ip;
  if (curl_easy_getinfo(h, CURLINFO_LOCAL_PORT, &port) == CURLE_OK && port > 0) m.localPort = port;
  transactions_.push_back(std::move(m));
}

}  // namespace platform::detail
