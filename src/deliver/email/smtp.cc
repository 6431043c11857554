#include "deliver/email/smtp.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "base/file.h"
#include "base/result.h"
#include "base/strings.h"
#include "deliver/dispatcher.h"
#include "exec/probe_net.h"
#include "exec/tls_io.h"

namespace orvel::deliver::email::detail {
namespace {

namespace net = exec::detail;

// RFC 5321 allows 512 bytes a reply line; a relay that sends far more is
// broken, and we must not hold an unbounded reply in memory.
constexpr size_t kMaxReplyLine = 4096;
constexpr size_t kMaxReplyLines = 100;

base::Error ReplyError(int code, std::string text) {
  return base::WithPayload(std::move(text), Reply{code});
}

struct Response {
  int code = 0;
  std::vector<std::string> lines;  // the text after the code of each line

  base::Error AsError() const {
    return ReplyError(code, absl::StrCat(code, " ", absl::StrJoin(lines, "\n")));
  }
};

// One SMTP connection: a non-blocking socket, TLS on it after STARTTLS.
class Conn {
 public:
  explicit Conn(net::UniqueFd fd) : fd_(std::move(fd)) {}

  bool tls() const { return ssl_ != nullptr; }

  base::Status Write(const base::Context& ctx, std::string_view data) {
    while (!data.empty()) {
      if (ssl_) {
        size_t n = 0;
        if (std::optional<std::string> err = net::DriveSSL(ctx, ssl_.get(), fd_.get(), [&] {
              return SSL_write_ex(ssl_.get(), data.data(), data.size(), &n);
            })) {
          return IOError(ctx, *err);
        }
        data.remove_prefix(n);
        continue;
      }
      const ssize_t n = send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        ORVEL_RETURN_IF_ERROR(net::WaitFd(ctx, fd_.get(), POLLOUT));
      } else {
        return base::Error(base::ErrnoText(errno));
      }
    }
    return base::OkStatus();
  }

  base::Result<std::string> ReadLine(const base::Context& ctx) {
    for (;;) {
      if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (buf_.size() > kMaxReplyLine) return base::Error("smtp: reply line too long");
      ORVEL_RETURN_IF_ERROR(Fill(ctx));
    }
  }

  base::Result<Response> ReadResponse(const base::Context& ctx) {
    Response r;
    for (;;) {
      ORVEL_ASSIGN_OR_RETURN(std::string line, ReadLine(ctx));
      int code = 0;
      const bool digits = line.size() >= 3 && absl::ascii_isdigit(line[0]) &&
                          absl::ascii_isdigit(line[1]) && absl::ascii_isdigit(line[2]);
      if (digits) code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
      const char sep = line.size() > 3 ? line[3] : ' ';
      if (!digits || code < 100 || (sep != ' ' && sep != '-') ||
          (!r.lines.empty() && code != r.code)) {
        return base::Error(absl::StrCat("smtp: malformed reply ", base::Quote(line)));
      }
      r.code = code;
      r.lines.push_back(line.size() > 4 ? line.substr(4) : "");
      if (sep == ' ') return r;
      if (r.lines.size() >= kMaxReplyLines) return base::Error("smtp: reply has too many lines");
    }
  }

  // Sends line and reads the reply, which must be of class want (2 or 3);
  // another reply is an error carrying its code.
  base::Result<Response> Cmd(const base::Context& ctx, std::string_view line, int want) {
    ORVEL_RETURN_IF_ERROR(Write(ctx, absl::StrCat(base::ToAbsl(line), "\r\n")));
    return Expect(ctx, want);
  }

  base::Result<Response> Expect(const base::Context& ctx, int want) {
    ORVEL_ASSIGN_OR_RETURN(Response r, ReadResponse(ctx));
    if (r.code / 100 != want) return r.AsError();
    return r;
  }

  base::Status StartTLS(const base::Context& ctx, SSL_CTX* tls, const std::string& host) {
    ssl_.reset(SSL_new(tls));
    if (ssl_ == nullptr || SSL_set_fd(ssl_.get(), fd_.get()) != 1) {
      return base::Error(net::SSLErrorText(SSL_ERROR_SSL, 0));
    }
    const bool ip = net::ParseIP(host).has_value();
    const int set = ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), host.c_str())
                       : SSL_set1_host(ssl_.get(), host.c_str());
    // Server names are host names; an address is never sent as one.
    if (set != 1 || (!ip && SSL_set_tlsext_host_name(ssl_.get(), host.c_str()) != 1)) {
      return base::Error(absl::StrCat("invalid server name ", base::Quote(host)));
    }
    SSL_set_connect_state(ssl_.get());
    if (std::optional<std::string> err = net::DriveSSL(
            ctx, ssl_.get(), fd_.get(), [&] { return SSL_do_handshake(ssl_.get()); })) {
      if (const long v = SSL_get_verify_result(ssl_.get()); v != X509_V_OK) {
        absl::StrAppend(&*err, ": ", X509_verify_cert_error_string(v));
      }
      return IOError(ctx, *err);
    }
    // Whatever arrived before the handshake is not to be trusted.
    buf_.clear();
    return base::OkStatus();
  }

  // Ends TLS with one close_notify (not waiting for the relay's) and closes
  // the socket.
  base::Status Close() {
    if (ssl_) {
      ERR_clear_error();
      SSL_shutdown(ssl_.get());
      ERR_clear_error();
      ssl_.reset();
    }
    return fd_.Close();
  }

 private:
  base::Status Fill(const base::Context& ctx) {
    char chunk[4096];
    for (;;) {
      if (ssl_) {
        size_t n = 0;
        if (std::optional<std::string> err = net::DriveSSL(ctx, ssl_.get(), fd_.get(), [&] {
              return SSL_read_ex(ssl_.get(), chunk, sizeof chunk, &n);
            })) {
          return IOError(ctx, *err);
        }
        buf_.append(chunk, n);
        return base::OkStatus();
      }
      const ssize_t n = recv(fd_.get(), chunk, sizeof chunk, 0);
      if (n > 0) {
        buf_.append(chunk, static_cast<size_t>(n));
        return base::OkStatus();
      }
      if (n == 0) return base::Error("connection closed by peer");
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return base::Error(base::ErrnoText(errno));
      }
      ORVEL_RETURN_IF_ERROR(net::WaitFd(ctx, fd_.get(), POLLIN));
    }
  }

  // DriveSSL gives text only; a wait that ended with ctx keeps ctx's error
  // so that callers can tell a deadline from a broken peer.
  static base::Error IOError(const base::Context& ctx, const std::string& text) {
    if (const base::Status st = ctx.Err(); !st.ok()) return st.error();
    return base::Error(text);
  }

  net::UniqueFd fd_;
  std::unique_ptr<SSL, net::SSLFree> ssl_;
  std::string buf_;
};

bool IsLocal(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

// Lines beginning with "." get another; the data always ends CRLF "." CRLF.
std::string DotStuff(std::string_view message) {
  std::string out;
  out.reserve(message.size() + message.size() / 64 + 5);
  bool line_start = true;
  for (char c : message) {
    if (line_start && c == '.') out.push_back('.');
    out.push_back(c);
    line_start = c == '\n';
  }
  if (!out.empty() && !out.ends_with("\r\n")) out.append("\r\n");
  out.append(".\r\n");
  return out;
}

bool BadAddress(std::string_view a) {
  return a.find_first_of(std::string_view("\r\n\0<>", 5)) != std::string_view::npos;
}

// Whether the EHLO reply lists the extension keyword.
bool Offers(const Response& ehlo, std::string_view keyword) {
  for (size_t i = 1; i < ehlo.lines.size(); ++i) {
    std::string_view word = ehlo.lines[i];
    word = word.substr(0, word.find(' '));
    if (absl::EqualsIgnoreCase(base::ToAbsl(word), base::ToAbsl(keyword))) return true;
  }
  return false;
}

// EHLO localhost, else HELO localhost: the EHLO reply, whose lines list
// the extensions, or nothing after HELO. When HELO fails too, hello_err
// keeps its error for the next step to report.
std::optional<Response> Hello(const base::Context& ctx, Conn& conn, base::Status& hello_err) {
  base::Result<Response> ehlo = conn.Cmd(ctx, "EHLO localhost", 2);
  if (ehlo.ok()) return *std::move(ehlo);
  hello_err = conn.Cmd(ctx, "HELO localhost", 2).status();
  return std::nullopt;
}

}  // namespace

base::Error ClassifySMTPErr(std::string_view stage, const base::Error& err) {
  const Reply* reply = base::As<Reply>(err);
  if (reply != nullptr && reply->code >= 500 && reply->code <= 599) {
    return WrapPermanent(err, absl::StrCat("deliver: smtp ", base::ToAbsl(stage)));
  }
  return base::Wrap(err, absl::StrCat("deliver: smtp ", base::ToAbsl(stage)));
}

base::Status SendSMTP(const base::Context& ctx, SSL_CTX* tls, const Envelope& env,
                      std::string_view message) {
  for (const std::string* a : {&env.from, &env.to}) {
    if (BadAddress(*a)) {
      return base::Wrap(kErrPermanent,
                        absl::StrCat("deliver: smtp invalid address ", base::Quote(*a)));
    }
  }
  const std::string addr = net::JoinHostPort(env.host, absl::StrCat(env.port));
  const std::string dial = absl::StrCat("deliver: smtp dial ", addr);
  base::Result<net::UniqueFd> fd = net::DialTCP(ctx, addr);
  if (!fd.ok()) return base::Wrap(fd.error(), dial);

  // Every wait below is bounded by ctx, its deadline included.
  net::SigpipeBlock no_sigpipe;
  Conn conn(*std::move(fd));
  auto fail = [&](base::Error err) { return base::Join(base::Status(err), conn.Close()); };

  if (base::Result<Response> greeting = conn.Expect(ctx, 2); !greeting.ok()) {
    return fail(base::Wrap(greeting.error(), dial));
  }

  // A relay that refuses both greetings offers no STARTTLS; the refusal is
  // the answer of the next step.
  base::Status hello_err;
  std::optional<Response> ext = Hello(ctx, conn, hello_err);
  if (ext && Offers(*ext, "STARTTLS")) {
    base::Status st = conn.Cmd(ctx, "STARTTLS", 2).status();
    if (st.ok()) st = conn.StartTLS(ctx, tls, env.host);
    // The relay forgets the plain-text dialogue: greet it again.
    if (st.ok()) st = conn.Cmd(ctx, "EHLO localhost", 2).status();
    if (!st.ok()) return fail(base::Wrap(st.error(), "deliver: smtp starttls"));
  }

  if (!env.username.empty()) {
    if (!hello_err.ok()) return fail(base::Wrap(hello_err.error(), "deliver: smtp auth"));
    if (!conn.tls() && !IsLocal(env.host)) {
      return fail(base::Error("deliver: smtp auth: unencrypted connection"));
    }
    std::string plain;
    plain.push_back('\0');
    plain.append(env.username);
    plain.push_back('\0');
    plain.append(env.password);
    if (base::Status st =
            conn.Cmd(ctx, absl::StrCat("AUTH PLAIN ", absl::Base64Escape(plain)), 2).status();
        !st.ok()) {
      return fail(base::Wrap(st.error(), "deliver: smtp auth"));
    }
  }

  if (!hello_err.ok()) return fail(ClassifySMTPErr("mail from", hello_err.error()));
  struct Step {
    std::string_view stage;
    std::string line;
    int want;
  };
  const Step steps[] = {
      {"mail from", absl::StrCat("MAIL FROM:<", env.from, ">"), 2},
      {"rcpt to", absl::StrCat("RCPT TO:<", env.to, ">"), 2},
      {"data", "DATA", 3},
  };
  for (const Step& s : steps) {
    if (base::Status st = conn.Cmd(ctx, s.line, s.want).status(); !st.ok()) {
      return fail(ClassifySMTPErr(s.stage, st.error()));
    }
  }
  if (base::Status st = conn.Write(ctx, DotStuff(message)); !st.ok()) {
    return fail(base::Wrap(st.error(), "deliver: smtp write body"));
  }
  if (base::Status st = conn.Expect(ctx, 2).status(); !st.ok()) {
    return fail(ClassifySMTPErr("close data", st.error()));
  }
  if (base::Status st = conn.Cmd(ctx, "QUIT", 2).status(); !st.ok()) {
    return fail(ClassifySMTPErr("quit", st.error()));
  }
  return conn.Close();
}

}  // namespace orvel::deliver::email::detail
