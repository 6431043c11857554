// Calls every preview 1 function that the host answers with ENOSYS, through
// the C library's own declarations, so that the module imports each one with
// the toolchain's signature. Prints each name whose answer differs and exits
// with the count of them.
#include <stdio.h>
#include <wasi/api.h>

// Evaluates the call once. #call prints the argument's source text, so a mismatch shows the
// function together with its arguments. The macro adds to a variable named bad, which must be in
// scope, and the do/while wrapper makes it one statement.
#define CHECK(call)                                              \
  do {                                                           \
    if ((call) != __WASI_ERRNO_NOSYS) {                          \
      printf("%s\n", #call);                                     \
      bad++;                                                     \
    }                                                            \
  } while (0)

int main(void) {
  int bad = 0;
  char buf[16];
  __wasi_iovec_t iov = {(uint8_t*)buf, sizeof buf};
  // The length is zero, so a write through this vector has no bytes to send although it points at
  // buf.
  __wasi_ciovec_t ciov = {(const uint8_t*)buf, 0};
  // These objects give the calls valid addresses for their outputs. Their contents are not looked
  // at afterwards.
  __wasi_size_t size = 0;
  __wasi_fd_t fd = 0;
  __wasi_filestat_t stat;
  __wasi_filesize_t pos = 0;
  __wasi_roflags_t roflags = 0;
  CHECK(__wasi_fd_advise(1, 0, 0, 0));
  CHECK(__wasi_fd_allocate(1, 0, 0));
  CHECK(__wasi_fd_datasync(1));
  CHECK(__wasi_fd_fdstat_set_flags(1, 0));
  CHECK(__wasi_fd_fdstat_set_rights(1, 0, 0));
  CHECK(__wasi_fd_filestat_get(1, &stat));
  CHECK(__wasi_fd_filestat_set_size(1, 0));
  CHECK(__wasi_fd_filestat_set_times(1, 0, 0, 0));
  CHECK(__wasi_fd_pread(0, &iov, 1, 0, &size));
  CHECK(__wasi_fd_pwrite(1, &ciov, 1, 0, &size));
  CHECK(__wasi_fd_readdir(3, (uint8_t*)buf, sizeof buf, 0, &size));
  CHECK(__wasi_fd_renumber(1, 2));
  CHECK(__wasi_fd_sync(1));
  CHECK(__wasi_fd_tell(1, &pos));
  CHECK(__wasi_path_create_directory(3, "d"));
  CHECK(__wasi_path_filestat_get(3, 0, "f", &stat));
  CHECK(__wasi_path_filestat_set_times(3, 0, "f", 0, 0, 0));
  CHECK(__wasi_path_link(3, 0, "a", 3, "b"));
  CHECK(__wasi_path_open(3, 0, "f", 0, 0, 0, 0, &fd));
  CHECK(__wasi_path_readlink(3, "l", (uint8_t*)buf, sizeof buf, &size));
  CHECK(__wasi_path_remove_directory(3, "d"));
  CHECK(__wasi_path_rename(3, "a", 3, "b"));
  CHECK(__wasi_path_symlink("a", 3, "b"));
  CHECK(__wasi_path_unlink_file(3, "f"));
  CHECK(__wasi_sock_accept(3, 0, &fd));
  CHECK(__wasi_sock_recv(3, &iov, 1, 0, &size, &roflags));
  CHECK(__wasi_sock_send(3, &ciov, 1, 0, &size));
  CHECK(__wasi_sock_shutdown(3, 0));
  // Printed even when nothing differs, as "0 unexpected", after which main returns 0. The text
  // itself leaves through fd_write, which is not among the calls checked above.
  printf("%d unexpected\n", bad);
  return bad;
}
