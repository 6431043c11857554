// wasm-run MODULE.wasm ARG...: runs a WASI command module with standard
// output and error passed through and exits with the module's exit code.
// The module sees MODULE.wasm as its program name. A module that cannot be
// read, compiled or run to its end (a trap) gives a message on standard
// error and exit status 1; a wrong command line gives status 2.

#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wasm/wasi.h"
#include "platform/wasm/wasm.h"

namespace {

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a closed reader; the module carries on as with a full disk
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: wasm-run MODULE.wasm ARG...\n", stderr);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "wasm-run: cannot read %s\n", argv[1]);
    return 1;
  }
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  auto module = orvel::wasm::Compile(bytes);
  if (!module.ok()) {
    std::fprintf(stderr, "wasm-run: %s\n", module.error().Text().c_str());
    return 1;
  }
  orvel::wasm::CommandOptions options;
  options.args.assign(argv + 1, argv + argc);
  options.stdout_sink = [](std::string_view b) { WriteAll(STDOUT_FILENO, b); };
  options.stderr_sink = [](std::string_view b) { WriteAll(STDERR_FILENO, b); };
  auto code = orvel::wasm::RunCommand(*module, options);
  if (!code.ok()) {
    std::fprintf(stderr, "wasm-run: %s\n", code.error().Text().c_str());
    return 1;
  }
  return static_cast<int>(*code & 0xff);
}
