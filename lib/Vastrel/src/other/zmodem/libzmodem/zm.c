/* ZMODEM link layer: CRCs, escapes, headers, data subpackets, the timed
 * reader, terminal modes, the session-end exchange and the engine log. */
#define _GNU_SOURCE
#include "zmodem.h"

#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

/* ---------------------------------------------------------------- log */

static struct {
    /* Opaque pointer handed back as the first argument of every call to the lock callback. */
    void* udata;
    /* Optional callback that log_log calls with 1 before writing and with 0 after, so both outputs
       of one record stay together. */
    log_LockFn lock;
    /* Second sink: when non-null, each record is also written here with a full date and then
       flushed. */
    FILE* fp;
    /* Records with a level below this are dropped before any locking or formatting; it is read and
       written with relaxed atomics. */
    int level;
    /* Nonzero suppresses only the stderr copy; the file sink is unaffected. */
    int quiet;
    int nodisplay;
} L;

/* Indexed by level, so levels run 0..5 from LOG_TRACE to LOG_FATAL; log_log clamps other values
   before indexing. */
static const char* level_names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"};

void log_set_udata(void* udata) { L.udata = udata; }
void log_set_lock(log_LockFn fn) { L.lock = fn; }
/* Takes void* so callers need not include stdio; the stream stays owned by the caller and is never
   closed here. */
void log_set_fp(void* fp) { L.fp = (FILE*)fp; }
/* Each transfer sets the level while other threads may be logging. */
void log_set_level(int level) { __atomic_store_n(&L.level, level, __ATOMIC_RELAXED); }
void log_set_quiet(int enable) { L.quiet = enable ? 1 : 0; }
void log_set_nodisplay(int enable) { L.nodisplay = enable ? 1 : 0; }

/* Formats one record to stderr and to the optional file, each with its own va_start, because a
   va_list consumed by vfprintf cannot be reused. */
void log_log(int level, const char* file, int line, const char* fmt, ...)
{
    if (level < __atomic_load_n(&L.level, __ATOMIC_RELAXED))
        return;
    /* Out-of-range levels that passed the filter are logged as FATAL rather than indexing past
       level_names, e.g. a level of 9 prints "FATAL". */
    if (level < LOG_TRACE || level > LOG_FATAL)
        level = LOG_FATAL;
    if (L.lock)
        L.lock(L.udata, 1);
    time_t t = time(NULL);
    struct tm lt;
    localtime_r(&t, &lt);
    if (!L.quiet) {
        char buf[16];
        /* strftime returns 0 if the text does not fit, so indexing by its result always leaves a
           terminated string, which is empty in that case. */
        buf[strftime(buf, sizeof buf, "%H:%M:%S", &lt)] = '\0';
        va_list args;
        va_start(args, fmt);
        fprintf(stderr, "%s %-5s %s:%d: ", buf, level_names[level], file, line);
        vfprintf(stderr, fmt, args);
        fprintf(stderr, "\n");
        fflush(stderr);
        va_end(args);
    }
    if (L.fp) {
        char buf[32];
        /* The file copy carries the date as well; 32 bytes hold the 19-character stamp. */
        buf[strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &lt)] = '\0';
        va_list args;
        va_start(args, fmt);
        fprintf(L.fp, "%s %-5s %s:%d: ", buf, level_names[level], file, line);
        vfprintf(L.fp, fmt, args);
        fprintf(L.fp, "\n");
        fflush(L.fp);
        va_end(args);
    }
    if (L.lock)
        L.lock(L.udata, 0);
}

/* ---------------------------------------------------------------- CRCs */

static unsigned short crctab[256];
/* CRC-32 table for the reflected polynomial 0xEDB88320, filled together with crctab. */
static uint32_t crc32tab[256];
/* Guards crc_tables so that concurrent first calls of updcrc or UPDC32 build the tables exactly
   once before any lookup. */
static pthread_once_t crc_once = PTHREAD_ONCE_INIT;

/* Builds both 256-entry tables: the 16-bit one by shifting left through polynomial 0x1021, the
   32-bit one by shifting right through the reflected polynomial. */
static void crc_tables(void)
{
    for (int i = 0; i < 256; i++) {
        unsigned int c = (unsigned int)i << 8;
        for (int k = 0; k < 8; k++)
            c = (c & 0x8000) ? (c << 1) ^ 0x1021 : (c << 1);
        crctab[i] = (unsigned short)(c & 0xFFFF);
        uint32_t d = (uint32_t)i;
        for (int k = 0; k < 8; k++)
            d = (d & 1) ? (d >> 1) ^ 0xEDB88320u : (d >> 1);
        crc32tab[i] = d;
    }
}

unsigned short updcrc(int c, unsigned short crc)
{
    pthread_once(&crc_once, crc_tables);
    /* The byte is XORed into the low end after the table step, so a message must be followed by
       two zero bytes to flush the register. Senders do that, and a receiver running the CRC over
       the data plus the two received CRC bytes ends at 0. */
    return (unsigned short)(crctab[(crc >> 8) & 0xFF] ^ (unsigned short)(crc << 8) ^ (c & 0xFF));
}

uint32_t UPDC32(int c, uint32_t crc)
{
    pthread_once(&crc_once, crc_tables);
    /* Table step for the reflected CRC-32; callers start at 0xFFFFFFFF and complement the final
       value. */
    return crc32tab[(crc ^ (uint32_t)c) & 0xFF] ^ (crc >> 8);
}

/* CRC-32 over a whole buffer with the usual preset and final inversion; a zero length returns 0. */
uint32_t zm_crc32_buf(const void* data, size_t len)
{
    const unsigned char* p = (const unsigned char*)data;
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < len; i++)
        crc = UPDC32(p[i], crc);
    return ~crc;
}

/* ---------------------------------------------------------------- clock */

static double timing_start;

static double mono_now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* With reset, records the current monotonic time as the start and returns it; otherwise returns
   the seconds elapsed since the last reset. now receives whole seconds of the monotonic clock, not
   wall-clock time. */
double timing(int reset, time_t* now)
{
    double t = mono_now();
    if (now)
        *now = (time_t)t;
    if (reset) {
        timing_start = t;
        return t;
    }
    return t - timing_start;
}

/* ---------------------------------------------------------------- reader */

zreadline_t* zreadline_init(int fd, size_t readnum, size_t bufsize, int no_timeout)
{
    zreadline_t* r = (zreadline_t*)calloc(1, sizeof *r);
    if (!r) {
        log_fatal("out of memory");
        return NULL;
    }
    /* The buffer is at least readnum long, so one read in zreadline_getc always fits. */
    r->bufsize = readnum > bufsize ? readnum : bufsize;
    r->buf = (unsigned char*)malloc(r->bufsize);
    if (!r->buf) {
        log_fatal("out of memory");
        free(r);
        return NULL;
    }
    r->readnum = readnum;
    r->fd = fd;
    r->no_timeout = no_timeout;
    return r;
}

void zreadline_deinit(zreadline_t* r)
{
    if (!r)
        return;
    free(r->buf);
    free(r);
}

/* Returns the next buffered byte, or waits up to tenths of a second and refills the buffer with a
   single read of up to readnum bytes. Unless no_timeout is set, a tenths of 0 or less only polls.
   End of file, a read error and an expired wait all return ZM_TIMEOUT. */
int zreadline_getc(zreadline_t* r, int tenths)
{
    if (r->left > 0) {
        r->left--;
        return r->buf[r->readpos++];
    }
    r->readpos = 0;
    if (!r->no_timeout) {
        /* Monotonic deadline; a wait below one second waits that long. */
        double deadline = mono_now() + (tenths > 0 ? tenths / 10.0 : 0.0);
        for (;;) {
            double rest = deadline - mono_now();
            if (rest < 0)
                rest = 0;
            struct timeval tv;
            tv.tv_sec = (time_t)rest;
            /* Splits the remaining time for select, e.g. 15 tenths gives 1.5 s, so tv_sec is 1 and
               tv_usec is 500000. */
            tv.tv_usec = (suseconds_t)((rest - (double)tv.tv_sec) * 1e6);
            fd_set fds;
            FD_ZERO(&fds);
            FD_SET(r->fd, &fds);
            int n = select(r->fd + 1, &fds, NULL, NULL, &tv);
            if (n > 0)
                break;
            /* An interrupted select is retried with the time left; any other failure counts as a
               timeout. */
            if (n < 0 && errno == EINTR && mono_now() < deadline)
                continue;
            return ZM_TIMEOUT;
        }
    }
    ssize_t n;
    do {
        n = read(r->fd, r->buf, r->readnum);
    } while (n < 0 && errno == EINTR);
    if (n <= 0)
        return ZM_TIMEOUT;
    /* The first byte is returned now, so readpos starts at 1 and left counts the rest. */
    r->left = (size_t)n - 1;
    r->readpos = 1;
    return r->buf[0];
}

/* Drops buffered input and moves the descriptor to its end. The lseek result is ignored, so on a
   descriptor that cannot seek only the buffer is cleared. */
void zreadline_flushline(zreadline_t* r)
{
    r->left = 0;
    r->readpos = 0;
    (void)lseek(r->fd, 0, SEEK_END);
}

/* Discards unread buffered bytes only; nothing is read from the descriptor. */
void zreadline_flush(zreadline_t* r)
{
    r->left = 0;
    r->readpos = 0;
}

/* Writes all bytes, retrying on short writes and EINTR; on any other error or a zero-length write
   it stops without reporting. */
static void write_all(int fd, const void* data, size_t len)
{
    const unsigned char* p = (const unsigned char*)data;
    int sock = 1;
    while (len > 0) {
        /* A peer that went away must not end the process with SIGPIPE. */
        ssize_t n = sock ? send(fd, p, len, MSG_NOSIGNAL) : write(fd, p, len);
        /* The first ENOTSOCK switches this call to plain write; each new call tries send again. */
        if (n < 0 && sock && errno == ENOTSOCK) {
            sock = 0;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        p += n;
        len -= (size_t)n;
    }
}

/* Drops pending input and writes a fixed cancel sequence straight to fd, bypassing any zm output
   buffer. */
void zreadline_canit(zreadline_t* r, int fd)
{
    static const unsigned char canistr[] = {24, 24, 24, 24, 24, 24, 24, 24, 24, 24,
                                            8,  8,  8,  8,  8,  8,  8,  8,  8,  8};
    zreadline_flush(r);
    write_all(fd, canistr, sizeof canistr);
}

/* ---------------------------------------------------------------- output */

int zm_flush(zm_t* zm)
{
    /* Returns 0 whether or not the write succeeded. */
    if (zm->outlen) {
        write_all(zm->outfd, zm->outbuf, zm->outlen);
        zm->outlen = 0;
    }
    return 0;
}

void zm_putc(zm_t* zm, int c)
{
    /* A full buffer is written out before the byte is appended, so outlen never exceeds the buffer
       size. */
    if (zm->outlen == sizeof zm->outbuf)
        zm_flush(zm);
    zm->outbuf[zm->outlen++] = (unsigned char)c;
}

void zm_write(zm_t* zm, const void* data, size_t len)
{
    /* Example with a 1024-byte buffer holding 1000 bytes: adding 100 bytes flushes first; adding
       2000 flushes and then writes the 2000 bytes directly, which keeps the order. */
    if (zm->outlen + len > sizeof zm->outbuf) {
        zm_flush(zm);
        if (len > sizeof zm->outbuf) {
            write_all(zm->outfd, data, len);
            return;
        }
    }
    memcpy(zm->outbuf + zm->outlen, data, len);
    zm->outlen += len;
}

/* Buffered output is written before the cancel sequence, so the peer sees them in order. */
void zm_canit(zm_t* zm)
{
    zm_flush(zm);
    zreadline_canit(zm->zr, zm->outfd);
}

/* ---------------------------------------------------------------- state */

zm_t* zm_init(int fd, size_t readnum, size_t bufsize, int no_timeout, int rxtimeout, int znulls,
              int eflag, int baudrate, int zctlesc, int zrwindow)
{
    /* Reading and writing share one descriptor; the escape table is built from zctlesc before the
       state is returned. */
    zm_t* zm = (zm_t*)calloc(1, sizeof *zm);
    if (!zm) {
        log_fatal("out of memory");
        return NULL;
    }
    zm->zr = zreadline_init(fd, readnum, bufsize, no_timeout);
    if (!zm->zr) {
        free(zm);
        return NULL;
    }
    zm->outfd = fd;
    zm->rxtimeout = rxtimeout;
    zm->znulls = znulls;
    zm->eflag = eflag;
    zm->baudrate = baudrate;
    zm->zctlesc = zctlesc;
    zm->zrwindow = zrwindow;
    zm_escape_sequence_update(zm);
    return zm;
}

void zm_deinit(zm_t* zm)
{
    if (!zm)
        return;
    zreadline_deinit(zm->zr);
    free(zm);
}

/* Fills zsendline_tab: 0 sends a byte as is, 1 always escapes it, 2 escapes it only after an '@'.
   Bytes with bit 040 or 0100 set are never escaped; with zctlesc, every other byte is. */
void zm_escape_sequence_update(zm_t* zm)
{
    for (int i = 0; i < 256; i++) {
        unsigned char a;
        /* i & 0140 is zero exactly for bytes whose low seven bits are below 040, in both halves of
           the byte range. */
        if (i & 0140)
            a = 0;
        else if (zm->zctlesc)
            a = 1;
        else {
            switch (i) {
            case ZDLE:
            case XOFF:
            case XON:
            case XOFF | 0200:
            case XON | 0200:
            case 020:
            case 0220:
                a = 1;
                break;
            case 015:
            case 0215:
                a = 2;
                break;
            default:
                a = 0;
            }
        }
        zm->zsendline_tab[i] = a;
    }
}

int zm_get_zctlesc(zm_t* zm) { return zm->zctlesc; }
/* Changes only the flag read by the receive path; the send table keeps its old contents until
   zm_escape_sequence_update runs again. */
void zm_set_zctlesc(zm_t* zm, int zctlesc) { zm->zctlesc = zctlesc; }

/* Stores the value little-endian across ZP0..ZP3, e.g. 0x12345678 puts 0x78 in ZP0 and 0x12 in
   ZP3. */
void zm_set_header_payload(zm_t* zm, uint32_t val)
{
    zm->Txhdr[ZP0] = (unsigned char)val;
    zm->Txhdr[ZP1] = (unsigned char)(val >> 8);
    zm->Txhdr[ZP2] = (unsigned char)(val >> 16);
    zm->Txhdr[ZP3] = (unsigned char)(val >> 24);
}

/* Fills header slots 0..3 by position, without the ZP index mapping. */
void zm_set_header_payload_bytes(zm_t* zm, unsigned char x0, unsigned char x1, unsigned char x2,
                                 unsigned char x3)
{
    zm->Txhdr[0] = x0;
    zm->Txhdr[1] = x1;
    zm->Txhdr[2] = x2;
    zm->Txhdr[3] = x3;
}

/* Reassembles the four header bytes in the order zm_set_header_payload wrote them. */
static long hdr_value(const unsigned char* h)
{
    uint32_t v = (uint32_t)h[ZP3] << 24 | (uint32_t)h[ZP2] << 16 | (uint32_t)h[ZP1] << 8 | h[ZP0];
    return (long)v;
}

long zm_reclaim_send_header(zm_t* zm) { return hdr_value(zm->Txhdr); }
long zm_reclaim_receive_header(zm_t* zm) { return hdr_value(zm->Rxhdr); }

static const char* frametypes[] = {
    "Carrier Lost", "TIMEOUT", "ERROR", "ZRQINIT", "ZRINIT", "ZSINIT", "ZACK", "ZFILE",
    "ZSKIP", "ZNAK", "ZABORT", "ZFIN", "ZRPOS", "ZDATA", "ZEOF", "ZFERR", "ZCRC",
    "ZCHALLENGE", "ZCOMPL", "ZCAN", "ZFREECNT", "ZCOMMAND", "ZSTDERR", "xxxxx"};

const char* zm_frame_name(int code)
{
    /* Codes are offset by three, so -3 names "Carrier Lost" and 0 names "ZRQINIT"; anything
       outside the table gives "xxxxx". */
    int i = code + 3;
    if (i < 0 || i >= (int)(sizeof frametypes / sizeof frametypes[0]))
        return "xxxxx";
    return frametypes[i];
}

/* ---------------------------------------------------------------- sending */

static void zsendline(zm_t* zm, int c)
{
    c &= 0xFF;
    /* The table value decides the form. lastsent is updated on every path, so the '@' rule sees
       the byte actually sent, including an escaped one. */
    switch (zm->zsendline_tab[c]) {
    case 0:
        zm_putc(zm, zm->lastsent = (unsigned char)c);
        break;
    case 2:
        /* A class-2 byte goes out plain unless the previous byte, ignoring its top bit, was '@';
           in that case it is escaped like class 1. */
        if ((zm->lastsent & 0177) != '@') {
            zm_putc(zm, zm->lastsent = (unsigned char)c);
            break;
        }
        /* fall through */
    case 1:
        zm_putc(zm, ZDLE);
        /* Escaping sends ZDLE and then the byte with bit 0100 flipped, e.g. 015 becomes ZDLE 0115. */
        c ^= 0100;
        zm_putc(zm, zm->lastsent = (unsigned char)c);
        break;
    }
}

void zm_put_escaped_char(zm_t* zm, int c) { zsendline(zm, c); }

static void puthex(unsigned char** p, int c)
{
    static const char digits[] = "0123456789abcdef";
    *(*p)++ = (unsigned char)digits[(c & 0xF0) >> 4];
    *(*p)++ = (unsigned char)digits[c & 0x0F];
}

/* Hex headers carry the type and the four header bytes as lowercase hex with a 16-bit CRC. The
   largest form is 4 lead bytes, 14 hex digits and 3 trailer bytes, 21 in all, which fits in s. */
void zm_send_hex_header(zm_t* zm, int type)
{
    unsigned char s[32];
    unsigned char* p = s;
    *p++ = ZPAD;
    *p++ = ZPAD;
    *p++ = ZDLE;
    *p++ = ZHEX;
    puthex(&p, type & 0x7f);
    /* Hex headers always use the 16-bit CRC, so the record of the last header's CRC kind is
       cleared. */
    zm->crc32t = 0;
    unsigned short crc = updcrc(type & 0x7f, 0);
    for (int n = 0; n < 4; n++) {
        puthex(&p, zm->Txhdr[n]);
        crc = updcrc(zm->Txhdr[n], crc);
    }
    /* Two zero bytes flush the CRC register before its two bytes are appended, high byte first. */
    crc = updcrc(0, updcrc(0, crc));
    puthex(&p, crc >> 8);
    puthex(&p, crc & 0xFF);
    *p++ = 015;
    *p++ = 0212;
    /* ZFIN and ZACK end without the trailing XON. */
    if (type != ZFIN && type != ZACK)
        *p++ = XON;
    /* Pending buffered output goes first, so the header, which is written directly, is not
       overtaken. */
    zm_flush(zm);
    write_all(zm->outfd, s, (size_t)(p - s));
}

/* Binary headers pick CRC-32 or CRC-16 from txfcs32 and escape every byte; the CRC-32 is
   complemented and sent low byte first. */
void zm_send_binary_header(zm_t* zm, int type)
{
    /* ZDATA headers are preceded by znulls NUL bytes. */
    if (type == ZDATA)
        for (int n = 0; n < zm->znulls; n++)
            zm_putc(zm, 0);
    zm_putc(zm, ZPAD);
    zm_putc(zm, ZDLE);
    zm->crc32t = zm->txfcs32;
    if (zm->crc32t) {
        zm_putc(zm, ZBIN32);
        zsendline(zm, type);
        uint32_t crc = UPDC32(type, 0xFFFFFFFFu);
        for (int n = 0; n < 4; n++) {
            crc = UPDC32(zm->Txhdr[n], crc);
            zsendline(zm, zm->Txhdr[n]);
        }
        crc = ~crc;
        for (int n = 0; n < 4; n++) {
            zsendline(zm, (int)(crc & 0xFF));
            crc >>= 8;
        }
    } else {
        zm_putc(zm, ZBIN);
        zsendline(zm, type);
        unsigned short crc = updcrc(type, 0);
        for (int n = 0; n < 4; n++) {
            zsendline(zm, zm->Txhdr[n]);
            crc = updcrc(zm->Txhdr[n], crc);
        }
        crc = updcrc(0, updcrc(0, crc));
        zsendline(zm, crc >> 8);
        zsendline(zm, crc & 0xFF);
    }
    /* A ZDATA header stays buffered because its data subpackets follow at once; other headers are
       flushed. */
    if (type != ZDATA)
        zm_flush(zm);
}

/* Writes data through the escape table, runs of plain bytes in one piece. */
static void send_escaped_run(zm_t* zm, const unsigned char* p, size_t len)
{
    size_t i = 0;
    while (i < len) {
        size_t start = i;
        /* Scans a run of bytes whose table entry is 0 and writes the run in one zm_write. */
        while (i < len && zm->zsendline_tab[p[i]] == 0)
            i++;
        if (i > start) {
            zm_write(zm, p + start, i - start);
            /* Keeps lastsent current, so a following class-2 byte is judged against the real
               previous byte. */
            zm->lastsent = p[i - 1];
        }
        if (i < len)
            zsendline(zm, p[i++]);
    }
}

/* Sends one data subpacket: the escaped data, then ZDLE and the frame-end code unescaped, then the
   16-bit CRC over the data plus the frame end. Only ZCRCW appends XON and flushes; other frame
   ends leave the bytes buffered. */
void zm_send_data(zm_t* zm, const char* buf, size_t length, int frameend)
{
    const unsigned char* p = (const unsigned char*)buf;
    unsigned short crc = 0;
    send_escaped_run(zm, p, length);
    for (size_t i = 0; i < length; i++)
        crc = updcrc(p[i], crc);
    zm_putc(zm, ZDLE);
    zm_putc(zm, frameend);
    crc = updcrc(frameend, crc);
    crc = updcrc(0, updcrc(0, crc));
    zsendline(zm, crc >> 8);
    zsendline(zm, crc & 0xFF);
    if (frameend == ZCRCW) {
        zm_putc(zm, XON);
        zm_flush(zm);
    }
}

/* Works like zm_send_data but sends a complemented CRC-32, low byte first. */
void zm_send_data32(zm_t* zm, const char* buf, size_t length, int frameend)
{
    const unsigned char* p = (const unsigned char*)buf;
    uint32_t crc = 0xFFFFFFFFu;
    send_escaped_run(zm, p, length);
    for (size_t i = 0; i < length; i++)
        crc = UPDC32(p[i], crc);
    zm_putc(zm, ZDLE);
    zm_putc(zm, frameend);
    crc = UPDC32(frameend, crc);
    crc = ~crc;
    for (int i = 0; i < 4; i++) {
        int c = (int)(crc & 0xFF);
        /* CRC bytes with bit 040 or 0100 set can never need escaping, so they bypass zsendline. */
        if (c & 0140)
            zm_putc(zm, zm->lastsent = (unsigned char)c);
        else
            zsendline(zm, c);
        crc >>= 8;
    }
    if (frameend == ZCRCW) {
        zm_putc(zm, XON);
        zm_flush(zm);
    }
}

/* ---------------------------------------------------------------- reading */

#define READ(zm, t) zreadline_getc((zm)->zr, (t))

/* One escaped byte, a frame end (GOTCRCx), GOTCAN or a negative code. */
static int zdlread(zm_t* zm)
{
    int c;
again:
    c = READ(zm, zm->rxtimeout);
    if (c < 0)
        return c;
    /* Any byte with bit 040 or 0100 set is returned as data, as is. */
    if (c & 0140)
        return c;
    switch (c) {
    case ZDLE:
        break;
    case XON:
    case XON | 0200:
    case XOFF:
    case XOFF | 0200:
        goto again;
    default:
        /* With zctlesc, an unescaped control byte cannot be data, so it is skipped as line noise. */
        if (zm->zctlesc && !(c & 0140))
            goto again;
        return c;
    }
again2:
    if ((c = READ(zm, zm->rxtimeout)) < 0)
        return c;
    /* After the escape byte, up to three further CAN bytes are read. A CAN in the fourth position
       yields GOTCAN; a non-CAN before then is decoded normally. */
    for (int i = 0; i < 3 && c == CAN; i++)
        if ((c = READ(zm, zm->rxtimeout)) < 0)
            return c;
    switch (c) {
    case CAN:
        return GOTCAN;
    case ZCRCE:
    case ZCRCG:
    case ZCRCQ:
    case ZCRCW:
        /* Frame-end codes come back with GOTOR set, so callers can tell them from data by testing
           the bits above 0377. */
        return c | GOTOR;
    case ZRUB0:
        return 0177;
    case ZRUB1:
        return 0377;
    case XON:
    case XON | 0200:
    case XOFF:
    case XOFF | 0200:
        goto again2;
    default:
        if (zm->zctlesc && !(c & 0140))
            goto again2;
        /* Ordinary escapes flip bit 0100 back, e.g. 0121 becomes 021. */
        if ((c & 0140) == 0100)
            return c ^ 0100;
        break;
    }
    log_trace("Bad escape sequence %x", c);
    return ZM_ERROR;
}

/* A 7-bit byte for hex headers: XON/XOFF dropped, with escape-all-controls
 * other control bytes too, but CR, LF and ZDLE are kept. */
static int noxrd7(zm_t* zm)
{
    for (;;) {
        int c = READ(zm, zm->rxtimeout);
        if (c < 0)
            return c;
        /* The top bit is stripped before checking, so hex headers tolerate parity. */
        c &= 0177;
        switch (c) {
        case XON:
        case XOFF:
            continue;
        case '\r':
        case '\n':
        case ZDLE:
            return c;
        default:
            if (zm->zctlesc && !(c & 0140))
                continue;
            return c;
        }
    }
}

static int zgeth1(zm_t* zm)
{
    int c = noxrd7(zm);
    if (c < 0)
        return c;
    /* Decodes one lowercase hex digit: '7' gives 7, and 'a' gives 97-48=49, minus 39, which is 10.
       Uppercase 'A' gives 17-39=-22, which fails the range test. */
    int n = c - '0';
    if (n > 9)
        n -= ('a' - ':');
    if (n & ~0xF)
        return ZM_ERROR;
    c = noxrd7(zm);
    if (c < 0)
        return c;
    int n2 = c - '0';
    if (n2 > 9)
        n2 -= ('a' - ':');
    if (n2 & ~0xF)
        return ZM_ERROR;
    return (n << 4) | n2;
}

/* Reads a hex header into hdr and returns its type. The two CRC bytes are run through the CRC too,
   so an intact header leaves 0. */
static int zrhhdr(zm_t* zm, unsigned char* hdr)
{
    int c = zgeth1(zm);
    if (c < 0)
        return c;
    int type = c;
    unsigned short crc = updcrc(c, 0);
    for (int n = 0; n < 4; n++) {
        if ((c = zgeth1(zm)) < 0)
            return c;
        crc = updcrc(c, crc);
        hdr[n] = (unsigned char)c;
    }
    for (int n = 0; n < 2; n++) {
        if ((c = zgeth1(zm)) < 0)
            return c;
        crc = updcrc(c, crc);
    }
    if (crc) {
        log_error("Bad CRC");
        return ZM_ERROR;
    }
    /* Consumes the line ending after the CRC with a short wait; a second byte is read only after
       CR, and its value is not checked. */
    c = READ(zm, 1);
    if (c == 015 || c == 0215)
        (void)READ(zm, 1);
    /* Set for every header that passes its CRC; binary headers set it too. */
    zm->zmodem_requested = 1;
    return type;
}

static int zrbhdr(zm_t* zm, unsigned char* hdr)
{
    int c = zdlread(zm);
    /* Any value with bits above 0377 is a timeout, error, cancel or frame end, and is returned as
       the result. */
    if (c & ~0377)
        return c;
    int type = c;
    unsigned short crc = updcrc(c, 0);
    for (int n = 0; n < 4; n++) {
        if ((c = zdlread(zm)) & ~0377)
            return c;
        crc = updcrc(c, crc);
        hdr[n] = (unsigned char)c;
    }
    for (int n = 0; n < 2; n++) {
        if ((c = zdlread(zm)) & ~0377)
            return c;
        crc = updcrc(c, crc);
    }
    if (crc) {
        log_error("Bad CRC");
        return ZM_ERROR;
    }
    zm->zmodem_requested = 1;
    return type;
}

static int zrbhdr32(zm_t* zm, unsigned char* hdr)
{
    int c = zdlread(zm);
    if (c & ~0377)
        return c;
    int type = c;
    uint32_t crc = UPDC32(c, 0xFFFFFFFFu);
    for (int n = 0; n < 4; n++) {
        if ((c = zdlread(zm)) & ~0377)
            return c;
        crc = UPDC32(c, crc);
        hdr[n] = (unsigned char)c;
    }
    for (int n = 0; n < 4; n++) {
        if ((c = zdlread(zm)) & ~0377)
            return c;
        crc = UPDC32(c, crc);
    }
    /* Running CRC-32 over the data plus its complemented CRC ends at the constant residue
       0xDEBB20E3 when the header is intact. */
    if (crc != 0xDEBB20E3u) {
        log_error("Bad CRC");
        return ZM_ERROR;
    }
    zm->zmodem_requested = 1;
    return type;
}

/* Skips noise until ZPAD, ZDLE and a format byte, then reads a hex, binary or CRC-32 binary header
   into Rxhdr and returns its type; five CAN bytes give ZCAN. The format is stored in rxframeind
   and crc32, and zm_receive_data uses crc32 to choose its CRC. */
int zm_get_header(zm_t* zm, uint32_t* payload)
{
    int c;
    int cancount = 5;
    size_t collected = 0;
    /* With eflag set, at most baudrate plus zrwindow stray bytes are counted before giving up,
       e.g. 9600 plus 1400 gives 11000. */
    size_t limit = (size_t)zm->baudrate + (size_t)zm->zrwindow;
    zm->rxframeind = zm->rxtype = 0;

again:
    c = READ(zm, zm->rxtimeout);
    switch (c) {
    case ZM_RCDO:
    case ZM_TIMEOUT:
        goto fifi;
    case CAN:
    gotcan:
        /* The first CAN spends one count and each following CAN spends another, so five in a row
           end with ZCAN. */
        if (--cancount <= 0) {
            c = ZCAN;
            goto fifi;
        }
        c = READ(zm, 1);
        switch (c) {
        case ZM_TIMEOUT:
            goto again;
        case ZCRCW:
            c = ZM_ERROR;
            goto fifi;
        case ZM_RCDO:
            goto fifi;
        case CAN:
            if (--cancount <= 0) {
                c = ZCAN;
                goto fifi;
            }
            goto again;
        default:
            goto stray;
        }
    default:
    stray:
        /* eflag 2 counts every stray byte; other nonzero values count only printable ones, from
           040 to 0176. */
        if (zm->eflag && c >= 0 && (zm->eflag == 2 || (c >= 040 && c < 0177))) {
            if (++collected > limit) {
                log_error("Intro message length exceeded");
                c = ZM_ERROR;
                goto fifi;
            }
        }
        goto again;
    case ZPAD | 0200:
    case ZPAD:
        break;
    }
    /* A pad byte starts a header attempt, so the CAN count starts over. */
    cancount = 5;
splat:
    switch (c = noxrd7(zm)) {
    case ZPAD:
        goto splat;
    case ZM_RCDO:
    case ZM_TIMEOUT:
        goto fifi;
    default:
        goto stray;
    case ZDLE:
        break;
    }
    switch (c = noxrd7(zm)) {
    case ZM_RCDO:
    case ZM_TIMEOUT:
        goto fifi;
    case ZBIN:
        zm->rxframeind = ZBIN;
        zm->crc32 = 0;
        c = zrbhdr(zm, zm->Rxhdr);
        break;
    case ZBIN32:
        zm->rxframeind = ZBIN32;
        zm->crc32 = ZBIN32;
        c = zrbhdr32(zm, zm->Rxhdr);
        break;
    case ZHEX:
        zm->rxframeind = ZHEX;
        zm->crc32 = 0;
        c = zrhhdr(zm, zm->Rxhdr);
        break;
    case CAN:
        goto gotcan;
    default:
        goto stray;
    }
    zm->rxtype = c;
fifi:
    /* Cancels from zdlread become ZCAN and codes above ZSTDERR become ZM_ERROR, so callers see
       only known frame codes or negatives. */
    if (c == GOTCAN)
        c = ZCAN;
    else if (c > ZSTDERR)
        c = ZM_ERROR;
    /* payload receives whatever Rxhdr holds, even when no header was read in this call. */
    if (payload)
        *payload = (uint32_t)zm_reclaim_receive_header(zm);
    switch (c) {
    case ZNAK:
    case ZCAN:
    case ZM_ERROR:
    case ZM_TIMEOUT:
    case ZM_RCDO:
        log_error("Got %s", zm_frame_name(c));
        /* fall through */
    default:
        log_trace("zm_get_header: %s %lx", zm_frame_name(c), zm_reclaim_receive_header(zm));
    }
    return c;
}

/* Reads one data subpacket into buf, checks its CRC and returns the frame-end code or an error;
   received gets the number of data bytes stored. */
int zm_receive_data(zm_t* zm, char* buf, int length, size_t* received)
{
    /* The CRC kind follows the last header read. */
    const int use32 = zm->crc32 == ZBIN32;
    const int crcbytes = use32 ? 4 : 2;
    uint32_t crc = use32 ? 0xFFFFFFFFu : 0;
    int c, d;
    unsigned char* p = (unsigned char*)buf;
    unsigned char* end = p + length;
    *received = 0;
#define CRC_STEP(x) (crc = use32 ? UPDC32((x), crc) : updcrc((x), (unsigned short)crc))
    while (p <= end) {
        if ((c = zdlread(zm)) & ~0377) {
        crcfoo:
            switch (c) {
            case GOTCRCE:
            case GOTCRCG:
            case GOTCRCQ:
            case GOTCRCW:
                d = c;
                /* The frame-end byte is part of the CRC, without its GOTOR flag. */
                CRC_STEP(c & 0377);
                for (int n = 0; n < crcbytes; n++) {
                    /* A non-byte while reading the CRC is classified again by the same switch,
                       e.g. a timeout there returns ZM_TIMEOUT. */
                    if ((c = zdlread(zm)) & ~0377)
                        goto crcfoo;
                    CRC_STEP(c);
                }
                if (use32 ? crc != 0xDEBB20E3u : crc != 0) {
                    log_error("Bad CRC");
                    return ZM_ERROR;
                }
                *received = (size_t)(length - (end - p));
                return d;
            case GOTCAN:
                log_error("Sender Canceled");
                return ZCAN;
            case ZM_TIMEOUT:
                log_error("TIMEOUT");
                return c;
            default:
                log_error("Bad data subpacket");
                return c;
            }
        }
        *p++ = (unsigned char)c;
        CRC_STEP(c);
    }
#undef CRC_STEP
    log_error("Data subpacket too long");
    return ZM_ERROR;
}

/* ---------------------------------------------------------------- session end */

/* A receiver that keeps answering ZFIN with something else is given up on
 * after this many passes. */
#define BIBI_TRIES 10

/* Sends ZFIN and waits for the receiver's answer; on ZFIN it replies "OO" and returns 0. A cancel
   or timeout also returns 0. Any other reply triggers a resend, up to BIBI_TRIES times, before
   returning -1. */
int zm_saybibi(zm_t* zm)
{
    for (int tries = 0; tries < BIBI_TRIES; tries++) {
        zm_set_header_payload(zm, 0);
        zm_send_hex_header(zm, ZFIN);
        switch (zm_get_header(zm, NULL)) {
        case ZFIN:
            zm_putc(zm, 'O');
            zm_putc(zm, 'O');
            zm_flush(zm);
            return 0;
        case ZCAN:
        case ZM_TIMEOUT:
            return 0;
        default:
            break;
        }
    }
    log_error("zm_saybibi: no ZFIN from the receiver");
    return -1;
}

/* Answers a sender's end of session. Up to three times it drops pending input, sends ZFIN and
   waits up to ten seconds for 'O', then takes the second byte with a short wait. After three
   misses it returns with no result. */
void zm_ackbibi(zm_t* zm)
{
    log_debug("ackbibi:");
    zm_set_header_payload(zm, 0);
    for (int n = 3; --n >= 0;) {
        zreadline_flush(zm->zr);
        zm_send_hex_header(zm, ZFIN);
        switch (READ(zm, 100)) {
        case 'O':
            (void)READ(zm, 1);
            log_debug("ackbibi complete");
            return;
        case ZM_RCDO:
            return;
        default:
            break;
        }
    }
}

/* ---------------------------------------------------------------- terminal */

static struct termios oldtty, tty;
static int did0;

/* Maps a termios speed code to bits per second; codes not listed give 38400. */
static int getspeed(speed_t code)
{
    static const struct {
        speed_t code;
        int bps;
    } speeds[] = {{B110, 110},     {B300, 300},       {B600, 600},       {B1200, 1200},
                  {B2400, 2400},   {B4800, 4800},     {B9600, 9600},     {B19200, 19200},
                  {B38400, 38400}, {B57600, 57600},   {B115200, 115200}, {B230400, 230400},
                  {B460800, 460800}};
    for (size_t i = 0; i < sizeof speeds / sizeof speeds[0]; i++)
        if (speeds[i].code == code)
            return speeds[i].bps;
    return 38400;
}

/* Modes 1 and 3 set raw eight-bit input with breaks ignored, and mode 3 adds input flow control.
   Mode 2 keeps output flow control and break handling. Mode 0 drains, flushes and restores the
   saved settings. Each mode returns the output speed in bps. */
int io_mode(int fd, int mode)
{
    log_debug("mode:%d", mode);
    switch (mode) {
    case 1:
    case 3:
        /* The first raw call saves the original settings; did0 keeps later calls from overwriting
           them until mode 0 restores them. */
        if (!did0 && tcgetattr(fd, &oldtty) == 0)
            did0 = 1;
        tty = oldtty;
        tty.c_iflag = IGNBRK;
        if (mode == 3)
            tty.c_iflag |= IXOFF;
        tty.c_oflag = 0;
        tty.c_lflag &= ~(ECHO | ICANON | ISIG);
        tty.c_cflag &= ~(tcflag_t)(PARENB | CSIZE);
        tty.c_cflag |= CS8;
        /* VMIN 1 with VTIME 1 makes read return once at least one byte has arrived. */
        tty.c_cc[VMIN] = 1;
        tty.c_cc[VTIME] = 1;
        (void)tcsetattr(fd, TCSADRAIN, &tty);
        return getspeed(cfgetospeed(&tty));
    case 2:
        if (!did0 && tcgetattr(fd, &oldtty) == 0)
            did0 = 1;
        tty = oldtty;
        tty.c_iflag = BRKINT | IXON;
        tty.c_oflag = 0;
        tty.c_lflag = 0;
        tty.c_cflag &= ~(tcflag_t)(PARENB | CSIZE);
        tty.c_cflag |= CS8;
        tty.c_cc[VINTR] = 0xFF;
        tty.c_cc[VQUIT] = 0;
        tty.c_cc[VMIN] = 1;
        tty.c_cc[VTIME] = 1;
        (void)tcsetattr(fd, TCSADRAIN, &tty);
        return getspeed(cfgetospeed(&tty));
    case 0:
        /* Without saved settings there is nothing to restore, so only the speed is returned. */
        if (!did0)
            return getspeed(cfgetospeed(&tty));
        (void)tcdrain(fd);
        (void)tcflush(fd, TCIOFLUSH);
        (void)tcsetattr(fd, TCSADRAIN, &oldtty);
        (void)tcflow(fd, TCOON);
        /* Clearing did0 lets the next raw call save fresh settings. */
        did0 = 0;
        return getspeed(cfgetospeed(&oldtty));
    default:
        return getspeed(cfgetospeed(&tty));
    }
}

/* Returns the number of bytes waiting to be read, or 0 if the query fails. */
int rdchk(int fd)
{
    int n = 0;
    if (ioctl(fd, FIONREAD, &n) < 0)
        return 0;
    return n;
}

/* A duration of 0 sends a break of the standard length. */
void sendbrk(int fd) { (void)tcsendbreak(fd, 0); }

/* ---------------------------------------------------------------- transfer lock */

static pthread_mutex_t transfer_mutex = PTHREAD_MUTEX_INITIALIZER;

/* One process-wide mutex serialises transfers. It is a default mutex, so the thread holding it
   must not lock it again, and only that thread may unlock it. */
void zm_transfer_lock(void) { pthread_mutex_lock(&transfer_mutex); }
void zm_transfer_unlock(void) { pthread_mutex_unlock(&transfer_mutex); }
