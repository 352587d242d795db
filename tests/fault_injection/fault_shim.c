/* A library for LD_PRELOAD that makes chosen file-system calls of the
 * process it is loaded into fail, for tests that drive rilo-headless
 * through its failure paths. The program itself reads none of this: only a
 * test puts the library and the variables below into the environment of
 * the process it starts.
 *
 *   RILO_FAULT_CALL   the call that fails: write, fdatasync, fsync, linkat,
 *                     unlinkat, renameat (also renameat2), openat (also open
 *                     and the other open variants, which are openat relative
 *                     to the working directory), fstatvfs, flock or getrandom
 *   RILO_FAULT_PATH   a shell pattern (fnmatch, "*" also matching "/") for
 *                     the absolute path the call works on: the file of a
 *                     descriptor, the name opened, either name of a link or
 *                     rename. Unset: every path. Not used for getrandom.
 *   RILO_FAULT_NTH    the first matching call that fails (1 if unset)
 *   RILO_FAULT_TIMES  how many matching calls fail from there on (1)
 *   RILO_FAULT_ERRNO  EIO, ENOSPC, EINTR or EDQUOT (or a number)
 *   RILO_FAULT_LOG    a file that gets one line per injected failure:
 *                     "<call> <errno name> <path>"
 *   RILO_FAULT_TRACE  when set, the log also gets a line for every matching
 *                     call that goes through: "<call> pass <path>" (to find
 *                     the call a test should fail)
 *
 * A second failure can be planned beside the first with the same variables
 * ending in "_2" (RILO_FAULT_CALL_2, ...; the log is shared). Calls that do
 * not match go to the C library unchanged. Thread-safe.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

enum call_kind { CALL_NONE, CALL_WRITE, CALL_FDATASYNC, CALL_FSYNC, CALL_LINKAT, CALL_UNLINKAT, CALL_RENAMEAT,
                 CALL_OPENAT, CALL_FSTATVFS, CALL_FLOCK, CALL_GETRANDOM };

static const char *const call_names[] = {"", "write", "fdatasync", "fsync", "linkat", "unlinkat", "renameat",
                                         "openat", "fstatvfs", "flock", "getrandom"};

struct plan {
  enum call_kind call;
  const char *pattern;
  long nth, times;
  int error;
  const char *error_name;
  long seen;
};

static struct plan plans[2];
static const char *log_path;
static int trace;
static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;

static long number_from(const char *text, long fallback) {
  if (!text || !*text) return fallback;
  char *end = NULL;
  long value = strtol(text, &end, 10);
  return (end && *end == '\0' && value > 0) ? value : fallback;
}

static const char *variable(const char *name, const char *suffix) {
  char full[64];
  snprintf(full, sizeof full, "%s%s", name, suffix);
  return getenv(full);
}

static void read_one_plan(struct plan *plan, const char *suffix) {
  plan->call = CALL_NONE;
  const char *call = variable("RILO_FAULT_CALL", suffix);
  if (!call) return;
  for (int kind = CALL_WRITE; kind <= CALL_GETRANDOM; ++kind)
    if (strcmp(call, call_names[kind]) == 0) plan->call = (enum call_kind)kind;
  plan->pattern = variable("RILO_FAULT_PATH", suffix);
  plan->nth = number_from(variable("RILO_FAULT_NTH", suffix), 1);
  plan->times = number_from(variable("RILO_FAULT_TIMES", suffix), 1);
  plan->error = EIO;
  plan->error_name = "EIO";
  static const struct { const char *name; int value; } errors[] = {
      {"EIO", EIO}, {"ENOSPC", ENOSPC}, {"EINTR", EINTR}, {"EDQUOT", EDQUOT}};
  const char *error = variable("RILO_FAULT_ERRNO", suffix);
  if (error) {
    plan->error = (int)number_from(error, EIO);
    plan->error_name = error;
    for (size_t i = 0; i < sizeof errors / sizeof errors[0]; ++i)
      if (strcmp(error, errors[i].name) == 0) plan->error = errors[i].value;
  }
}

__attribute__((constructor)) static void read_plans(void) {
  read_one_plan(&plans[0], "");
  read_one_plan(&plans[1], "_2");
  log_path = getenv("RILO_FAULT_LOG");
  trace = getenv("RILO_FAULT_TRACE") != NULL;
}

static int planned(enum call_kind call) { return plans[0].call == call || plans[1].call == call; }

static void *next_symbol(const char *name) {
  void *symbol = dlsym(RTLD_NEXT, name);
  if (!symbol) abort();
  return symbol;
}
#define NEXT(name) static __typeof__(name) *real; if (!real) real = (__typeof__(name) *)next_symbol(#name)

/* The absolute path of name relative to dir_fd (or of dir_fd itself when
 * name is NULL); empty when it cannot be told. */
static void path_of(int dir_fd, const char *name, char *out, size_t size) {
  out[0] = '\0';
  if (name && name[0] == '/') {
    int length = snprintf(out, size, "%s", name);
    if (length < 0 || (size_t)length >= size) out[0] = '\0';
    return;
  }
  char base[PATH_MAX];
  if (dir_fd == AT_FDCWD) {
    if (!getcwd(base, sizeof base)) return;
  } else {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dir_fd);
    ssize_t n = readlink(link, base, sizeof base - 1);
    if (n < 0) return;
    base[n] = '\0';
  }
  int length = name ? snprintf(out, size, "%s/%s", base, name) : snprintf(out, size, "%s", base);
  if (length < 0 || (size_t)length >= size) out[0] = '\0';
}

static int matches(const struct plan *plan, const char *path) {
  return !plan->pattern || (path && fnmatch(plan->pattern, path, 0) == 0);
}

static void log_line(enum call_kind call, const char *result, const char *path) {
  char line[2 * PATH_MAX + 64];
  int length = snprintf(line, sizeof line, "%s %s %s\n", call_names[call], result, path ? path : "");
  int fd = (int)syscall(SYS_openat, AT_FDCWD, log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (length > (int)sizeof line) length = (int)sizeof line;
  if (length > 0) (void)!syscall(SYS_write, fd, line, (size_t)length);
  syscall(SYS_close, fd);
}

/* True when this call is to fail: a plan names its kind, one of its paths
 * matches, and it is within the plan's run of matching calls. */
static int inject(enum call_kind call, const char *path, const char *second_path) {
  int fail = 0, matched = 0, error = 0;
  pthread_mutex_lock(&mutex);
  for (int i = 0; i < 2 && !fail; ++i) {
    struct plan *plan = &plans[i];
    if (plan->call != call) continue;
    if (call != CALL_GETRANDOM && !matches(plan, path) && !(second_path && matches(plan, second_path))) continue;
    matched = 1;
    long seen = ++plan->seen;
    if (seen >= plan->nth && seen < plan->nth + plan->times) {
      fail = 1;
      error = plan->error;
      if (log_path) log_line(call, plan->error_name, path);
    }
  }
  if (!fail && matched && trace && log_path) log_line(call, "pass", path);
  pthread_mutex_unlock(&mutex);
  if (fail) errno = error;
  return fail;
}

static int inject_fd(enum call_kind call, int fd) {
  if (!planned(call)) return 0;
  char path[PATH_MAX];
  path_of(fd, NULL, path, sizeof path);
  return inject(call, path, NULL);
}

static int inject_at(enum call_kind call, int dir_fd, const char *name, int second_dir, const char *second) {
  if (!planned(call)) return 0;
  char path[PATH_MAX], second_path[PATH_MAX];
  path_of(dir_fd, name, path, sizeof path);
  if (second) path_of(second_dir, second, second_path, sizeof second_path);
  return inject(call, path, second ? second_path : NULL);
}

ssize_t write(int fd, const void *buffer, size_t count) {
  NEXT(write);
  if (inject_fd(CALL_WRITE, fd)) return -1;
  return real(fd, buffer, count);
}

int fdatasync(int fd) {
  NEXT(fdatasync);
  if (inject_fd(CALL_FDATASYNC, fd)) return -1;
  return real(fd);
}

int fsync(int fd) {
  NEXT(fsync);
  if (inject_fd(CALL_FSYNC, fd)) return -1;
  return real(fd);
}

int linkat(int old_dir, const char *old_name, int new_dir, const char *new_name, int flags) {
  NEXT(linkat);
  if (inject_at(CALL_LINKAT, old_dir, old_name, new_dir, new_name)) return -1;
  return real(old_dir, old_name, new_dir, new_name, flags);
}

int unlinkat(int dir_fd, const char *name, int flags) {
  NEXT(unlinkat);
  if (inject_at(CALL_UNLINKAT, dir_fd, name, 0, NULL)) return -1;
  return real(dir_fd, name, flags);
}

int unlink(const char *name) {
  NEXT(unlink);
  if (inject_at(CALL_UNLINKAT, AT_FDCWD, name, 0, NULL)) return -1;
  return real(name);
}

int renameat(int old_dir, const char *old_name, int new_dir, const char *new_name) {
  NEXT(renameat);
  if (inject_at(CALL_RENAMEAT, old_dir, old_name, new_dir, new_name)) return -1;
  return real(old_dir, old_name, new_dir, new_name);
}

int renameat2(int old_dir, const char *old_name, int new_dir, const char *new_name, unsigned int flags) {
  NEXT(renameat2);
  if (inject_at(CALL_RENAMEAT, old_dir, old_name, new_dir, new_name)) return -1;
  return real(old_dir, old_name, new_dir, new_name, flags);
}

int fstatvfs(int fd, struct statvfs *out) {
  NEXT(fstatvfs);
  if (inject_fd(CALL_FSTATVFS, fd)) return -1;
  return real(fd, out);
}

int fstatvfs64(int fd, struct statvfs64 *out) {
  NEXT(fstatvfs64);
  if (inject_fd(CALL_FSTATVFS, fd)) return -1;
  return real(fd, out);
}

int flock(int fd, int operation) {
  NEXT(flock);
  if (inject_fd(CALL_FLOCK, fd)) return -1;
  return real(fd, operation);
}

ssize_t getrandom(void *buffer, size_t length, unsigned int flags) {
  NEXT(getrandom);
  if (planned(CALL_GETRANDOM) && inject(CALL_GETRANDOM, NULL, NULL)) return -1;
  return real(buffer, length, flags);
}

/* The open family. The mode argument is there only with O_CREAT or
 * O_TMPFILE. */
static mode_t mode_of(int flags, va_list arguments) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(arguments, int) : 0;
}

int openat(int dir_fd, const char *name, int flags, ...) {
  NEXT(openat);
  va_list arguments;
  va_start(arguments, flags);
  mode_t mode = mode_of(flags, arguments);
  va_end(arguments);
  if (inject_at(CALL_OPENAT, dir_fd, name, 0, NULL)) return -1;
  return real(dir_fd, name, flags, mode);
}

int openat64(int dir_fd, const char *name, int flags, ...) {
  NEXT(openat64);
  va_list arguments;
  va_start(arguments, flags);
  mode_t mode = mode_of(flags, arguments);
  va_end(arguments);
  if (inject_at(CALL_OPENAT, dir_fd, name, 0, NULL)) return -1;
  return real(dir_fd, name, flags, mode);
}

int open(const char *name, int flags, ...) {
  NEXT(open);
  va_list arguments;
  va_start(arguments, flags);
  mode_t mode = mode_of(flags, arguments);
  va_end(arguments);
  if (inject_at(CALL_OPENAT, AT_FDCWD, name, 0, NULL)) return -1;
  return real(name, flags, mode);
}

int open64(const char *name, int flags, ...) {
  NEXT(open64);
  va_list arguments;
  va_start(arguments, flags);
  mode_t mode = mode_of(flags, arguments);
  va_end(arguments);
  if (inject_at(CALL_OPENAT, AT_FDCWD, name, 0, NULL)) return -1;
  return real(name, flags, mode);
}

/* What calls with _FORTIFY_SOURCE become. */
int __open_2(const char *name, int flags) {
  NEXT(__open_2);
  if (inject_at(CALL_OPENAT, AT_FDCWD, name, 0, NULL)) return -1;
  return real(name, flags);
}

int __open64_2(const char *name, int flags) {
  NEXT(__open64_2);
  if (inject_at(CALL_OPENAT, AT_FDCWD, name, 0, NULL)) return -1;
  return real(name, flags);
}

int __openat_2(int dir_fd, const char *name, int flags) {
  NEXT(__openat_2);
  if (inject_at(CALL_OPENAT, dir_fd, name, 0, NULL)) return -1;
  return real(dir_fd, name, flags);
}

int __openat64_2(int dir_fd, const char *name, int flags) {
  NEXT(__openat64_2);
  if (inject_at(CALL_OPENAT, dir_fd, name, 0, NULL)) return -1;
  return real(dir_fd, name, flags);
}
