/* ZMODEM engine: link layer, sender and receiver.
 *
 * Plain C. The engine reads and writes the link descriptor it is given and
 * never touches standard input or output; diagnostics go to standard error
 * through the engine log. One transfer runs at a time in the process: a
 * second zmodem_send/zmodem_receive waits for the first to end. */
#ifndef VASTREL_LIBZMODEM_ZMODEM_H
#define VASTREL_LIBZMODEM_ZMODEM_H

#include <stddef.h>
#include <stdint.h>
#include <termios.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Frame types. */
enum {
    ZRQINIT = 0, ZRINIT, ZSINIT, ZACK, ZFILE, ZSKIP, ZNAK, ZABORT, ZFIN, ZRPOS,
    ZDATA, ZEOF, ZFERR, ZCRC, ZCHALLENGE, ZCOMPL, ZCAN, ZFREECNT, ZCOMMAND, ZSTDERR
};

/* Result codes besides frame types. */
#define ZM_ERROR (-1)
#define ZM_TIMEOUT (-2)
#define ZM_RCDO (-3)
#define GOTOR 0x100
#define ZCRCE 'h'
#define ZCRCG 'i'
#define ZCRCQ 'j'
#define ZCRCW 'k'
#define GOTCRCE (ZCRCE | GOTOR)
#define GOTCRCG (ZCRCG | GOTOR)
#define GOTCRCQ (ZCRCQ | GOTOR)
#define GOTCRCW (ZCRCW | GOTOR)
#define GOTCAN (GOTOR | 030)

#define ZPAD '*'
#define ZDLE 030
#define ZDLEE (ZDLE ^ 0100)
#define ZBIN 'A'
#define ZHEX 'B'
#define ZBIN32 'C'
#define ZRUB0 'l'
#define ZRUB1 'm'
#define XON 021
#define XOFF 023
#define CAN 030

/* Header byte positions. */
#define ZF0 3
#define ZF1 2
#define ZF2 1
#define ZF3 0
#define ZP0 0
#define ZP1 1
#define ZP2 2
#define ZP3 3

/* ZRINIT flags (ZF0). */
#define CANFDX 0x01
#define CANOVIO 0x02
#define CANBRK 0x04
#define CANCRY 0x08
#define CANLZW 0x10
#define CANFC32 0x20
#define ESCCTL 0x40
#define ESC8 0x80
/* ZSINIT flag (ZF0). */
#define TESCCTL 0x40
/* ZFILE conversion (ZF0). */
#define ZCBIN 1
#define ZCNL 2
#define ZCRESUM 3
/* ZFILE management (ZF1). */
#define ZMSKNOLOC 0x80
#define ZMMASK 0x1f
#define ZMNEWL 1
#define ZMCRC 2
#define ZMAPND 3
#define ZMCLOB 4

/* Engine log. */
enum { LOG_TRACE, LOG_DEBUG, LOG_INFO, LOG_WARN, LOG_ERROR, LOG_FATAL };
typedef void (*log_LockFn)(void* udata, int lock);
void log_set_udata(void* udata);
void log_set_lock(log_LockFn fn);
void log_set_fp(void* fp);
void log_set_level(int level);
void log_set_quiet(int enable);
void log_set_nodisplay(int enable);
void log_log(int level, const char* file, int line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
#define log_trace(...) log_log(LOG_TRACE, __FILE__, __LINE__, __VA_ARGS__)
#define log_debug(...) log_log(LOG_DEBUG, __FILE__, __LINE__, __VA_ARGS__)
#define log_info(...) log_log(LOG_INFO, __FILE__, __LINE__, __VA_ARGS__)
#define log_warn(...) log_log(LOG_WARN, __FILE__, __LINE__, __VA_ARGS__)
#define log_error(...) log_log(LOG_ERROR, __FILE__, __LINE__, __VA_ARGS__)
#define log_fatal(...) log_log(LOG_FATAL, __FILE__, __LINE__, __VA_ARGS__)

/* Buffered reader with time-outs. */
typedef struct zreadline {
    size_t readpos;
    size_t left;
    size_t readnum;
    int fd;
    unsigned char* buf;
    size_t bufsize;
    int no_timeout;
} zreadline_t;

zreadline_t* zreadline_init(int fd, size_t readnum, size_t bufsize, int no_timeout);
void zreadline_deinit(zreadline_t* r);
int zreadline_getc(zreadline_t* r, int tenths);
void zreadline_flushline(zreadline_t* r);
void zreadline_flush(zreadline_t* r);
void zreadline_canit(zreadline_t* r, int fd);

/* Link state. */
typedef struct zm {
    zreadline_t* zr;
    unsigned char Rxhdr[4];
    unsigned char Txhdr[4];
    int rxtimeout;
    int znulls;
    int eflag;
    int baudrate;
    int zrwindow;
    int zctlesc;
    int txfcs32;
    int rxtype;
    unsigned char zsendline_tab[256];
    unsigned char lastsent;
    int crc32t;
    int crc32;
    int rxframeind;
    int zmodem_requested;
    /* Output: the link descriptor and a write buffer flushed where the
     * protocol needs it. */
    int outfd;
    size_t outlen;
    unsigned char outbuf[4096];
} zm_t;

zm_t* zm_init(int fd, size_t readnum, size_t bufsize, int no_timeout, int rxtimeout, int znulls,
              int eflag, int baudrate, int zctlesc, int zrwindow);
void zm_deinit(zm_t* zm);
void zm_escape_sequence_update(zm_t* zm);
int zm_get_zctlesc(zm_t* zm);
void zm_set_zctlesc(zm_t* zm, int zctlesc);
void zm_set_header_payload(zm_t* zm, uint32_t val);
void zm_set_header_payload_bytes(zm_t* zm, unsigned char x0, unsigned char x1, unsigned char x2,
                                 unsigned char x3);
long zm_reclaim_send_header(zm_t* zm);
long zm_reclaim_receive_header(zm_t* zm);
void zm_send_hex_header(zm_t* zm, int type);
void zm_send_binary_header(zm_t* zm, int type);
void zm_send_data(zm_t* zm, const char* buf, size_t length, int frameend);
void zm_send_data32(zm_t* zm, const char* buf, size_t length, int frameend);
void zm_put_escaped_char(zm_t* zm, int c);
int zm_get_header(zm_t* zm, uint32_t* payload);
int zm_receive_data(zm_t* zm, char* buf, int length, size_t* received);
/* 0 when the receiver answered ZFIN (or cancelled / went quiet), -1 when it
 * kept answering with other headers. */
int zm_saybibi(zm_t* zm);
void zm_ackbibi(zm_t* zm);
const char* zm_frame_name(int code);

/* Raw output on the link. */
void zm_putc(zm_t* zm, int c);
void zm_write(zm_t* zm, const void* data, size_t len);
int zm_flush(zm_t* zm);
void zm_canit(zm_t* zm);

unsigned short updcrc(int c, unsigned short crc);
uint32_t UPDC32(int c, uint32_t crc);
uint32_t zm_crc32_buf(const void* data, size_t len); /* inverted, as sent */

int io_mode(int fd, int mode);
int rdchk(int fd);
void sendbrk(int fd);
/* Seconds on the monotonic clock since the last reset. */
double timing(int reset, time_t* now);

/* Callbacks. */
typedef int (*zm_tick_cb)(const char* fname, long bytes_sent, long bytes_total, long last_bps,
                          int min_left, int sec_left, void* user);
typedef void (*zm_complete_cb)(const char* filename, int result, size_t size, time_t date,
                               void* user);
typedef int (*zm_approver_cb)(const char* filename, size_t size, time_t date, void* user);

/* Sends the paths in order; 0 when the batch completed, 128 otherwise.
 * timeout in seconds; negative waits without limit. */
int zmodem_send(int fd, int file_count, const char** file_list, zm_tick_cb tick,
                zm_complete_cb complete, void* user, int timeout);

/* Receives what the remote sender offers into dir (the working directory
 * when NULL or empty); 0 when the session ended normally, 128 otherwise. */
int zmodem_receive(int fd, const char* directory, zm_approver_cb approver, zm_tick_cb tick,
                   zm_complete_cb complete, void* user, int timeout);

/* The lock that keeps transfers one at a time (used by both entry points). */
void zm_transfer_lock(void);
void zm_transfer_unlock(void);

#ifdef __cplusplus
}
#endif

#endif
