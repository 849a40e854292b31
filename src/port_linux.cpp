// Port on Linux: the serial device node, termios raw mode, the modem lines
// through TIOCM* ioctls, and non-blocking reads and writes watched by the
// GLib main loop.
#include "port.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace {

const unsigned int COMMAND_WINDOW_US = 20000; // DTR stays up this long after the last byte
const unsigned int EMPTY_READ_MS = 10;        // a read with nothing received ends after this
const unsigned int READS_PER_TURN = 64;       // reads of a long reply before the main loop runs

bool would_block(int err)
{
    return err == EAGAIN || err == EWOULDBLOCK;
}

// Bytes pass unchanged both ways: a fresh tty echoes, maps CR and LF, takes
// ^C, ^S, ^Q and DEL as controls.  The receiver is switched on (another
// program may have left it off) and the carrier line ignored, so that a
// carrier drop cannot hang the tty up in the middle of an exchange.  Speed,
// character size, parity, stop bits, hardware flow control and HUPCL stay as
// the driver has them.
void make_raw(termios& t)
{
    t.c_cflag |= CREAD | CLOCAL;
    t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
#ifdef IUCLC
    t.c_iflag &= ~IUCLC;
#endif
#ifdef IMAXBEL
    t.c_iflag &= ~IMAXBEL;
#endif
    t.c_oflag &= ~OPOST;
    t.c_lflag &= ~(ICANON | ECHO | ECHOE | ECHOK | ECHONL | ISIG | IEXTEN);
#ifdef ECHOCTL
    t.c_lflag &= ~(ECHOCTL | ECHOPRT | ECHOKE);
#endif
    // read() returns at once with what is there; the 10 ms wait is ours.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
}

} // namespace

Port::Fd::~Fd()
{
    reset();
}

void Port::Fd::reset(int new_fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = new_fd;
}

void Port::open()
{
    if (port_name.empty())
        throw std::runtime_error("No Port");
    int raw = ::open(port_name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (raw < 0)
        throw std::runtime_error("Open Failed");
    fd.reset(raw);
    // flock keeps out every other user of the node (TIOCEXCL does not stop
    // root); TIOCEXCL keeps out opens that do not take the lock.
    if (flock(raw, LOCK_EX | LOCK_NB) < 0 || ioctl(raw, TIOCEXCL) < 0) {
        fd.reset();
        throw std::runtime_error("Open Failed");
    }
    termios t;
    if (tcgetattr(raw, &t) < 0) {
        fd.reset();
        throw std::runtime_error("tcgetattr");
    }
    make_raw(t);
    if (tcsetattr(raw, TCSANOW, &t) < 0) {
        fd.reset();
        throw std::runtime_error("tcsetattr");
    }
}

void Port::close()
{
    // A watch left on a closed descriptor would fire for the next file that
    // gets its number.
    conn.disconnect();
    timeout_conn.disconnect();
    if (!fd.valid())
        return;
    ioctl(fd.get(), TIOCNXCL);
    fd.reset(); // also releases the flock
}

bool Port::is_open() const
{
    return fd.valid();
}

bool Port::purge()
{
    return tcflush(fd.get(), TCIOFLUSH) == 0;
}

bool Port::set_dtr(bool on)
{
    int bits = TIOCM_DTR;
    return ioctl(fd.get(), on ? TIOCMBIS : TIOCMBIC, &bits) == 0;
}

bool Port::modem_status(bool& dsr, bool& ri)
{
    int bits = 0;
    if (ioctl(fd.get(), TIOCMGET, &bits) < 0)
        return false;
    dsr = (bits & TIOCM_DSR) != 0;
    ri = (bits & TIOCM_RI) != 0;
    return true;
}

// Writes the unsent rest of the command; a short write goes on from `idx`
// with DTR still up.  Once every byte is out: the pause, DTR down, the reply.
void Port::send_command_2()
{
    while (idx < command.size()) {
        ssize_t n = ::write(fd.get(), command.data() + idx, command.size() - idx);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (would_block(errno)) {
                conn = Glib::signal_io().connect(sigc::mem_fun(*this, &Port::send_command_3), fd.get(),
                                                 Glib::IO_OUT | Glib::IO_ERR | Glib::IO_HUP,
                                                 Glib::PRIORITY_DEFAULT);
                return;
            }
            exchange_done(false);
            return;
        }
        std::size_t rest = command.size() - idx;
        idx += static_cast<unsigned int>(static_cast<std::size_t>(n) < rest ? n : rest);
    }
    g_usleep(COMMAND_WINDOW_US);
    if (!set_dtr(false)) {
        exchange_done(false);
        return;
    }
    send_command_4();
}

// The port can take more bytes (or has failed: the write says which).
bool Port::send_command_3(Glib::IOCondition)
{
    conn = sigc::connection(); // this watch ends with our false
    send_command_2();
    return false;
}

// Reads while the reply goes on.  Pieces already received are taken in this
// loop, so a long reply does not deepen the stack; after a few KB it goes on
// through the main loop, so that an interface that never stops sending does
// not keep everything else waiting.
void Port::send_command_4()
{
    for (unsigned reads = 0; reads < READS_PER_TURN; ++reads) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        // With VMIN 0 an empty tty reads 0: wait for a byte, at most 10 ms.
        if (n == 0 || (n < 0 && would_block(errno)))
            break;
        if (!read_done(n, n > 0))
            return;
    }
    conn = Glib::signal_io().connect(sigc::mem_fun(*this, &Port::send_command_5), fd.get(),
                                     Glib::IO_IN | Glib::IO_ERR | Glib::IO_HUP, Glib::PRIORITY_DEFAULT);
    timeout_conn = Glib::signal_timeout().connect(sigc::mem_fun(*this, &Port::read_timed_out), EMPTY_READ_MS,
                                                  Glib::PRIORITY_DEFAULT);
}

// Data came, or the line hung up; the read that follows tells which.
bool Port::send_command_5(Glib::IOCondition)
{
    conn = sigc::connection(); // this watch ends with our false
    timeout_conn.disconnect();
    ssize_t n;
    do
        n = ::read(fd.get(), buf, sizeof buf);
    while (n < 0 && errno == EINTR);
    bool ok = n >= 0 || would_block(errno);
    if (read_done(ok && n > 0 ? n : 0, ok))
        send_command_4();
    return false;
}

// 10 ms without a byte: an empty read.
bool Port::read_timed_out()
{
    timeout_conn = sigc::connection(); // this timeout ends with our false
    conn.disconnect();
    return send_command_5(Glib::IO_IN);
}
