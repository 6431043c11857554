#pragma once
// nagios4 as a checker of the Nagios configurations that importer tests
// read, and as a peer that differential tests run. scripts/install-deps
// unpacks Debian's nagios4 into the build tree; it is never installed or
// started as a service, only run with -v (check the configuration), -vp
// (also write the precache file, every object with the values Nagios
// resolved), or in the foreground as a child of the test (RunningNagios).
//
//   ORVEL_SKIP_WITHOUT_NAGIOS4();
//   testutil::TempDir dir;
//   ORVEL_ASSERT_OK_AND_ASSIGN(auto cfg, testutil::CopyNagiosSample(dir));
//   ORVEL_ASSERT_OK_AND_ASSIGN(std::string precache, testutil::WriteNagiosPrecache(cfg));

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/proc.h"
#include "base/result.h"
#include "testutil/testutil.h"

namespace orvel::testutil {

// Why nagios4 or its sample configuration is not there, or nothing.
std::optional<std::string> Nagios4Missing();

#define ORVEL_SKIP_WITHOUT_NAGIOS4()                                                     \
  if (const std::optional<std::string> why_ = ::orvel::testutil::Nagios4Missing(); why_) \
  GTEST_SKIP() << *why_

// A configuration copied into a temporary folder.
struct NagiosConfig {
  std::string root;      // the folder that stands for "/"
  std::string main;      // root + "/etc/nagios4/nagios.cfg"
  std::string precache;  // where -vp writes the precache file
};

// Copies the folder etc_dir, laid out like /etc/nagios4 with nagios.cfg at
// its top, to dir/etc/nagios4 and rewrites in every file the paths that
// begin with /etc/nagios4, /var/lib/nagios4, /var/log/nagios4 and
// /var/run/nagios4 into dir (other paths, such as the plugins' command
// definitions under /etc/nagios-plugins, stay). nagios.cfg's nagios_user and
// nagios_group become the running user and group, and its
// check_result_path and the var folders are made.
base::Result<NagiosConfig> CopyNagiosConfig(std::string_view etc_dir, const TempDir& dir);

// CopyNagiosConfig of Debian's sample configuration.
base::Result<NagiosConfig> CopyNagiosSample(const TempDir& dir);

// Runs nagios4 -v. Its output, or an error holding it unless nagios4
// counted no error ("Total Errors:   0").
base::Result<std::string> VerifyNagiosConfig(const NagiosConfig& cfg);

// Runs nagios4 -vp, which checks the configuration as -v does and writes
// the precache file; its content, or an error as VerifyNagiosConfig's.
base::Result<std::string> WriteNagiosPrecache(const NagiosConfig& cfg);

// nagios4 running cfg in the foreground, in the folder cfg.root; killed
// with its workers when the object goes away unless it has ended.
class RunningNagios {
 public:
  static base::Result<std::unique_ptr<RunningNagios>> Start(const NagiosConfig& cfg);

  RunningNagios(const RunningNagios&) = delete;
  RunningNagios& operator=(const RunningNagios&) = delete;
  ~RunningNagios();

  // SIGTERM, then how it ended (within 30 s). Its output is in the error
  // of a failed wait or of an exit other than 0.
  base::Status Stop();

  // What it wrote on standard output and error so far.
  std::string Output() const;

 private:
  RunningNagios() = default;
  struct Run;
  std::unique_ptr<Run> run_;
};

}  // namespace orvel::testutil
