#include "cmd/orvel/import_cmd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/time.h"
#include "base/file.h"
#include "base/filepath.h"
#include "base/flag.h"
#include "base/strings.h"
#include "base/url.h"
#include "cmd/orvel/usage.h"
#include "config/timezone.h"
#include "importer/nagios/import.h"
#include "importer/nagios/rules.h"
#include "importer/nautobot/nautobot.h"
#include "internal/importreport/importreport.h"
#include "platform/httpclient/client.h"

namespace orvel::cmd {
namespace {

namespace nautobot = importer::nautobot;

constexpr std::string_view kNagios = "nagios";
constexpr std::string_view kNautobot = "nautobot";
// The bound of one whole fetch, in place of a client time-out.
constexpr absl::Duration kFetchTimeout = absl::Seconds(60);

constexpr std::string_view kText = "text";
constexpr std::string_view kJSON = "json";

struct ImportArgs {
  std::string from;
  std::string path;
  std::string url;
  std::string out;
  std::string timezone;
  importreport::Format report_format = importreport::Format::kText;
};

void NewImportFlagSet(base::flag::FlagSet& fs, ImportArgs& a, std::string& report_format) {
  fs.String(&a.from, "from", "", "source `format` to import from (nagios, nautobot)");
  fs.String(&a.out, "o", "",
            "write the generated CUE to this `file` instead of stdout; the import owns the "
            "file and replaces it whole");
  fs.String(&a.url, "url", "",
            "Nautobot base `URL` to query instead of reading a saved response (-from nautobot)");
  fs.String(&a.timezone, "timezone", "Local", "IANA `zone` the Nagios process ran in");
  fs.String(&report_format, "report-format", std::string(kText),
            "the report on stderr: text for a person, json for tools");
}

base::Result<ImportArgs> ParseImportArgs(std::span<const std::string> args) {
  ImportArgs a;
  std::string report_format;
  base::flag::FlagSet fs("import");
  NewImportFlagSet(fs, a, report_format);
  ORVEL_RETURN_IF_ERROR(ParseFlags("import", fs, args));
  auto problem = [](std::string message) { return base::Error("import: " + message); };
  if (a.from.empty()) {
    return problem(absl::StrFormat("-from is required (valid: %s, %s)", kNagios, kNautobot));
  }
  if (a.from != kNagios && a.from != kNautobot) {
    return problem(absl::StrFormat("unknown -from %s (valid: %s, %s)", base::Quote(a.from), kNagios,
                                   kNautobot));
  }
  if (report_format == kJSON) {
    a.report_format = importreport::Format::kJSON;
  } else if (report_format != kText) {
    return problem(absl::StrFormat("unknown -report-format %s (valid: %s, %s)",
                                   base::Quote(report_format), kText, kJSON));
  }
  if (a.from == kNagios && !a.url.empty()) {
    return problem(absl::StrFormat("-url is only valid with -from %s", kNautobot));
  }
  const std::vector<std::string>& rest = fs.Args();
  if (a.url.empty()) {
    if (rest.size() != 1) {
      return problem(absl::StrFormat("expected exactly one path argument, got %d", rest.size()));
    }
    a.path = rest[0];
  } else if (!rest.empty()) {
    return problem("-url and a path are mutually exclusive");
  }
  return a;
}

struct ResolvedPath {
  std::string file;  // nagios.cfg
  std::string base;  // the folder positions are shown relative to
};

base::Result<ResolvedPath> NewResolvedPath(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return base::Wrap(base::PathError("stat", path, errno), "import");
  }
  // The reader names files by absolute path; so must the base they are
  // shown relative to.
  auto absolute = [](const std::string& p) {
    base::Result<std::string> abs = base::AbsPath(p);
    return abs.ok() ? *abs : p;
  };
  if (!S_ISDIR(st.st_mode)) {
    return ResolvedPath{.file = path, .base = absolute(base::DirPath(path))};
  }
  std::string file = base::JoinPath(path, "nagios.cfg");
  if (::stat(file.c_str(), &st) != 0) {
    return base::Error(
        absl::StrFormat("import: no nagios.cfg found in directory %s", base::Quote(path)));
  }
  return ResolvedPath{.file = std::move(file), .base = absolute(path)};
}

// The text goes whole or not at all: it may carry the resource file's
// secrets, so the file is private to its owner and never left half-written.
base::Status WriteCUE(std::string_view cue, const std::string& out_path, base::Writer& out) {
  if (out_path.empty()) {
    if (base::Status st = out.Write(cue); !st.ok()) {
      return base::Wrap(st.error(), "import: write CUE");
    }
    return base::OkStatus();
  }
  if (base::Status st = base::WriteFileAtomic(out_path, cue, 0600); !st.ok()) {
    return base::Wrap(st.error(), "import: -o");
  }
  return base::OkStatus();
}

class ReportWriter final : public importreport::Writer {
 public:
  explicit ReportWriter(base::Writer& w) : w_(w) {}
  base::Status Write(std::string_view data) override { return w_.Write(data); }

 private:
  base::Writer& w_;
};

base::Status RenderReport(base::Writer& err, std::string_view title, std::string_view cue_text,
                          importer::Report report, const importreport::Options& opts) {
  if (report.emitted_kinds.empty()) report.emitted_kinds = importreport::EmittedKinds(cue_text);
  ReportWriter w(err);
  if (base::Status st = importreport::Render(w, title, report, opts); !st.ok()) {
    return base::Wrap(st.error(), "import: render report");
  }
  return base::OkStatus();
}

// The token travels in clear over plain http: only this machine may hear it.
base::Status CheckNautobotURL(const std::string& url) {
  const std::string shown = base::Quote(nautobot::RedactedURL(url));
  base::Result<base::URL> u = base::ParseURL(url);
  if (!u.ok()) return base::Wrap(u.error(), absl::StrFormat("import: -url %s", shown));
  if (u->scheme == "http" && !base::IsLoopbackHost(base::Hostname(*u))) {
    return base::Error(absl::StrFormat(
        "import: -url %s: refusing to send NAUTOBOT_TOKEN over plain http to a non-loopback host",
        shown));
  }
  return base::OkStatus();
}

// A saved response, read to at most the size a fetch accepts.
base::Result<std::string> ReadSavedResponse(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::PathError("open", path, errno);
  base::FdReader in(fd);
  std::string body;
  std::vector<char> buf(64 << 10);
  for (;;) {
    base::Result<size_t> n = in.Read(buf.data(), buf.size());
    if (!n.ok()) {
      ::close(fd);
      return base::Wrap(n.error(), absl::StrFormat("read %s", base::Quote(path)));
    }
    if (*n == 0) break;
    if (*n > nautobot::kMaxResponseBytes - body.size()) {
      ::close(fd);
      return base::Wrap(nautobot::kErrResponseTooLarge,
                        absl::StrFormat("read %s", base::Quote(path)));
    }
    body.append(buf.data(), *n);
  }
  ::close(fd);
  return body;
}

base::Status RunNautobotImport(const base::Context& ctx, std::string_view token, base::Writer& out,
                               base::Writer& err, const ImportArgs& a) {
  std::string body;
  if (!a.url.empty()) {
    if (token.empty()) return base::Error("import: NAUTOBOT_TOKEN is not set");
    ORVEL_RETURN_IF_ERROR(CheckNautobotURL(a.url));
    auto [fetch_ctx, cancel] = base::WithTimeout(ctx, kFetchTimeout);
    base::Result<std::string> fetched =
        nautobot::Fetch(fetch_ctx, *httpclient::NewClient(), a.url, token);
    cancel();
    if (!fetched.ok()) return base::Wrap(fetched.error(), "import");
    body = std::move(fetched).value();
  } else {
    base::Result<std::string> saved = ReadSavedResponse(a.path);
    if (!saved.ok()) return base::Wrap(saved.error(), "import");
    body = std::move(saved).value();
  }
  base::Result<importer::Result> result = nautobot::Import(body);
  if (!result.ok()) return base::Wrap(result.error(), "import");
  ORVEL_RETURN_IF_ERROR(WriteCUE(result->cue, a.out, out));
  return RenderReport(err, "Nautobot", result->cue, result->report, {.format = a.report_format});
}

}  // namespace

base::Status RunImport(const base::Context& ctx, std::span<const std::string> args,
                       std::string_view token, base::Writer& out, base::Writer& err) {
  ORVEL_ASSIGN_OR_RETURN(ImportArgs a, ParseImportArgs(args));
  if (a.from == kNautobot) return RunNautobotImport(ctx, token, out, err, a);

  // The emitted timezone line must load, so a name the configuration
  // refuses is refused before anything is read.
  if (a.timezone.empty() || !config::detail::LoadTimeZone(a.timezone).ok()) {
    return base::Error(
        absl::StrFormat("import: -timezone: unknown time zone %s", base::Quote(a.timezone)));
  }
  ORVEL_ASSIGN_OR_RETURN(ResolvedPath resolved, NewResolvedPath(a.path));
  importer::nagios::ImportOutcome outcome =
      importer::nagios::Import(resolved.file, importer::nagios::WithTimezone(a.timezone));
  ORVEL_RETURN_IF_ERROR(WriteCUE(outcome.result.cue, a.out, out));
  ORVEL_RETURN_IF_ERROR(
      RenderReport(err, "Nagios", outcome.result.cue,
                   importreport::Relativize(outcome.result.report, resolved.base),
                   {.format = a.report_format, .rules = importer::nagios::ReportRules()}));
  if (!outcome.err.ok()) return base::Wrap(outcome.err.error(), "import");
  return base::OkStatus();
}

}  // namespace orvel::cmd
