/* Preloaded ahead of libumockdev-preload.so.0.
 *
 * umockdev's preload connects an ioctl socket for every open() of a /dev path
 * and files it under the returned fd, even when the open() failed: the socket
 * is then filed under -1 and its slot in umockdev's fixed table is never
 * freed.  A host that keeps trying an absent port aborts the process after
 * some fifty tries.  After a failed open we call close(-1): umockdev's close()
 * wrapper finds the entry under -1 and frees it; the real close(-1) fails with
 * EBADF, and errno is put back. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

static int is_dev_path(const char *path)
{
    return path != NULL && strncmp(path, "/dev/", 5) == 0;
}

static int after_open(int fd, const char *path)
{
    if (fd < 0 && is_dev_path(path)) {
        int saved = errno;
        close(-1);
        errno = saved;
    }
    return fd;
}

static mode_t mode_arg(int flags, va_list ap)
{
    return (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, mode_t) : 0;
}

typedef int (*open_fn)(const char *, int, ...);
typedef int (*openat_fn)(int, const char *, int, ...);
typedef int (*open_2_fn)(const char *, int);

#define NEXT(type, name) ((type)dlsym(RTLD_NEXT, name))

#define WRAP_OPEN(name)                                     \
    int name(const char *path, int flags, ...)              \
    {                                                       \
        static open_fn next;                                \
        va_list ap;                                         \
        va_start(ap, flags);                                \
        mode_t mode = mode_arg(flags, ap);                  \
        va_end(ap);                                         \
        if (!next)                                          \
            next = NEXT(open_fn, #name);                    \
        return after_open(next(path, flags, mode), path);   \
    }

#define WRAP_OPENAT(name)                                          \
    int name(int dirfd, const char *path, int flags, ...)          \
    {                                                              \
        static openat_fn next;                                     \
        va_list ap;                                                \
        va_start(ap, flags);                                       \
        mode_t mode = mode_arg(flags, ap);                         \
        va_end(ap);                                                \
        if (!next)                                                 \
            next = NEXT(openat_fn, #name);                         \
        return after_open(next(dirfd, path, flags, mode), path);   \
    }

/* The fortified forms that glibc uses when built with _FORTIFY_SOURCE. */
#define WRAP_OPEN_2(name)                                   \
    int name(const char *path, int flags)                   \
    {                                                       \
        static open_2_fn next;                              \
        if (!next)                                          \
            next = NEXT(open_2_fn, #name);                  \
        return after_open(next(path, flags), path);         \
    }

WRAP_OPEN(open)
WRAP_OPEN(open64)
WRAP_OPENAT(openat)
WRAP_OPENAT(openat64)
WRAP_OPEN_2(__open_2)
WRAP_OPEN_2(__open64_2)
