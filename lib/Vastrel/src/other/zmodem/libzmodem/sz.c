/* ZMODEM sender, with the XMODEM/YMODEM fallback. */
#define _GNU_SOURCE
#include "zmodem.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#define OK 0
#define ERROR (-1)
#define MAX_BLOCK 8192
#define SOH 1
#define STX 2
#define EOT 4
#define ACK 6
#define NAK 025
#define WANTCRC 0103
#define WANTG 0107
/* XMODEM blocks get up to RETRYMAX+1 attempts and EOT up to RETRYMAX. */
#define RETRYMAX 10
/* Limits on a peer that keeps answering wrongly. */
#define ZFILE_TRIES 10
#define ZEOF_TRIES 20
/* Bytes getnak may pass over without finding a protocol reply before it gives up. */
#define SEARCH_STRAY_MAX 4096

/* Per-file send state built by wcs from fstat; bytes_sent is the offset the next data comes from,
   and each ZRPOS moves it. */
struct zm_fileinfo {
    char* fname;
    time_t modtime;
    mode_t mode;
    size_t bytes_total;
    size_t bytes_sent;
    size_t bytes_received;
    size_t bytes_skipped;
    int eof_seen;
};

typedef struct sz {
    zm_t* zm;
    char txbuf[MAX_BLOCK];
    FILE* input_f;
    /* Read-only mapping of the input file. While it is set, input_f is closed and take_data and
       file_crc read from here. */
    char* mm_addr;
    size_t mm_size;
    /* Offset of the last ZRPOS. The same offset twice counts an error, and bytcnt equal to it
       forces a ZCRCW subpacket. */
    long lastsync;
    long bytcnt;
    int crcflag;
    int firstsec;
    /* Bytes allowed unacknowledged in flight; 0 turns the window wait off, and getzrxinit zeroes
       it for half-duplex receivers. */
    unsigned txwindow;
    unsigned txwspac;
    unsigned txwcnt;
    /* Last offset the receiver acknowledged or asked for; the window wait compares bytcnt with it. */
    long lrxpos;
    int errors;
    int lastrx;
    long totalleft;
    int canseek;
    size_t blklen;
    int totsecs;
    int filcnt;
    int tframlen;
    int blkopt;
    int rxflags;
    int rxflags2;
    int exitcode;
    time_t stop_time;
    /* Errors seen by getinsync; calc_blklen shrinks or grows blocks from it. */
    int error_count;
    /* ZRQINIT headers sent so far; no more go out once four have been sent. */
    int zrqinits_sent;
    char lzconv;
    char lzmanag;
    int lskipnocor;
    int no_unixmode;
    int filesleft;
    int restricted;
    int fullname;
    int errcnt;
    int optiong;
    /* The receiver asked for a file's data with a start byte right after its
     * pathname block, as a YMODEM receiver does. An XMODEM one takes block 0
     * as a repeat and stays silent until its own wait for block 1 runs out;
     * it has no batch to end. */
    int ymodem_batch;
    /* Receiver buffer size from ZRINIT after the caps in getzrxinit; it limits blklen. */
    int rxbuflen;
    int wantfcs32;
    long max_blklen;
    long start_blklen;
    long min_bps;
    long min_bps_time;
    int io_size_only;
    zm_tick_cb tick;
    zm_complete_cb complete;
    void* user;
    int fd;
} sz_t;

/* Process-wide, kept from one transfer to the next (guarded by the
 * transfer lock). */
static struct {
    /* Block-length model kept across transfers and files by calc_blklen. */
    long total_bytes;
    int calcs_done;
    long last_error_count;
    long last_blklen;
    long last_bytes_per_error;
    /* Bytes sent as ZMODEM subpackets, each counted with 18 bytes of framing. */
    long total_sent;
} B;
static struct {
    long last_bps;
    long last_reported;
    int not_printed;
} P;
/* Unexpected bytes read during the current data stream; more than three makes each subpacket a
   ZCRCW until one is acknowledged. */
static int c_junk;
static int last_data_outcome;

/* Releases the mapping and/or the stream; both pointers are cleared, so a second call does
   nothing. */
static void close_input(sz_t* sz)
{
    if (sz->mm_addr) {
        munmap(sz->mm_addr, sz->mm_size);
        sz->mm_addr = NULL;
        sz->mm_size = 0;
    }
    if (sz->input_f) {
        fclose(sz->input_f);
        sz->input_f = NULL;
    }
}

/* Reads the file from a read-only mapping from now on, when it can. */
static void map_input(sz_t* sz)
{
    /* Maps only regular, non-empty files; after mapping, the stream is closed and input_f becomes
       NULL. */
    if (sz->mm_addr || !sz->input_f)
        return;
    struct stat st;
    if (fstat(fileno(sz->input_f), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0)
        return;
    /* If mapping fails, reading goes on from the stream. */
    void* m = mmap(NULL, (size_t)st.st_size, PROT_READ, MAP_SHARED, fileno(sz->input_f), 0);
    if (m == MAP_FAILED)
        return;
    sz->mm_addr = (char*)m;
    sz->mm_size = (size_t)st.st_size;
    fclose(sz->input_f);
    sz->input_f = NULL;
}

static int readbyte(sz_t* sz, int tenths) { return zreadline_getc(sz->zm->zr, tenths); }

/* ---------------------------------------------------------------- protocol search */

static int send_zsinit(sz_t* sz)
{
    zm_t* zm = sz->zm;
    const char attn[1] = {0};
    /* ZSINIT is sent only when this side escapes control characters and the receiver did not ask
       for it already. It carries a one-byte empty attention string. */
    if (!zm->zctlesc || (sz->rxflags & TESCCTL))
        return OK;
    int errors = 0;
    for (;;) {
        zm_set_header_payload(zm, 0);
        if (zm->zctlesc) {
            zm->Txhdr[ZF0] |= TESCCTL;
            zm_send_hex_header(zm, ZSINIT);
        } else
            zm_send_binary_header(zm, ZSINIT);
        if (zm->crc32t)
            zm_send_data32(zm, attn, 1, ZCRCW);
        else
            zm_send_data(zm, attn, 1, ZCRCW);
        switch (zm_get_header(zm, NULL)) {
        case ZCAN:
            return ERROR;
        case ZACK:
            return OK;
        default:
            /* Gives up after 20 unanswered or wrong replies. */
            if (++errors > 19)
                return ERROR;
        }
    }
}

/* Reads headers until the receiver's ZRINIT, then sets CRC, escaping, buffer and block sizes from
   it and sends ZSINIT if needed. Returns OK or ERROR. */
static int getzrxinit(sz_t* sz)
{
    zm_t* zm = sz->zm;
    int old_timeout = zm->rxtimeout;
    int timeouts = 0;
    uint32_t rxpos = 0;
    /* The raised time-out applies only while waiting here; every return restores the caller's
       value. */
    zm->rxtimeout = 100;
    for (int pass = 0; pass < 10; pass++) {
        if (pass > 0 && sz->zrqinits_sent <= 3) {
            zm_set_header_payload(zm, 0);
            zm_send_hex_header(zm, ZRQINIT);
            sz->zrqinits_sent++;
        }
        switch (zm_get_header(zm, &rxpos)) {
        case ZCHALLENGE:
            /* A challenge is answered by echoing its value in a ZACK. */
            zm_set_header_payload(zm, rxpos);
            zm_send_hex_header(zm, ZACK);
            continue;
        case ZRINIT: {
            sz->rxflags = 0377 & zm->Rxhdr[ZF0];
            sz->rxflags2 = zm->Rxhdr[ZF1];
            /* 32-bit CRC is used only when both this side and the receiver want it. */
            zm->txfcs32 = (sz->wantfcs32 && (sz->rxflags & CANFC32));
            int old = zm->zctlesc;
            zm->zctlesc |= (sz->rxflags & TESCCTL) ? 1 : 0;
            if (zm->zctlesc && !old)
                zm_escape_sequence_update(zm);
            /* Little-endian buffer size: ZP0=0x00, ZP1=0x04 gives 1024; zero becomes 1024 below. */
            sz->rxbuflen = (0377 & zm->Rxhdr[ZP0]) + ((0377 & zm->Rxhdr[ZP1]) << 8);
            if (!(sz->rxflags & CANFDX))
                sz->txwindow = 0;
            log_debug("Rxbuflen=%d Tframlen=%d", sz->rxbuflen, sz->tframlen);
            (void)io_mode(sz->fd, 2);
            if (sz->tframlen && sz->rxbuflen > sz->tframlen)
                sz->rxbuflen = sz->tframlen;
            if (!sz->rxbuflen)
                sz->rxbuflen = 1024;
            log_debug("Rxbuflen=%d", sz->rxbuflen);
            struct stat f;
            /* When the line is not a character device, the receiver's limit is replaced by 8192. */
            if (fstat(sz->fd, &f) == 0 && !S_ISCHR(f.st_mode))
                sz->rxbuflen = MAX_BLOCK;
            if (sz->input_f && fstat(fileno(sz->input_f), &f) == 0 && !S_ISREG(f.st_mode))
                sz->canseek = -1;
            /* Blocks under 1024 grow with the line rate: up to 1200 baud gives 256, up to 2400
               gives 512, faster gives 1024; then rxbuflen and blkopt cap them. */
            if (sz->blklen < 1024 && zm->baudrate > 300) {
                if (zm->baudrate <= 1200)
                    sz->blklen = 256;
                else if (zm->baudrate <= 2400)
                    sz->blklen = 512;
                else
                    sz->blklen = 1024;
            }
            if (sz->rxbuflen && sz->blklen > (size_t)sz->rxbuflen)
                sz->blklen = (size_t)sz->rxbuflen;
            if (sz->blkopt && sz->blklen > (size_t)sz->blkopt)
                sz->blklen = (size_t)sz->blkopt;
            log_debug("Rxbuflen=%d blklen=%d", sz->rxbuflen, (int)sz->blklen);
            log_debug("Txwindow = %u Txwspac = %d", sz->txwindow, (int)sz->txwspac);
            zm->rxtimeout = old_timeout;
            return send_zsinit(sz);
        }
        case ZCAN:
        case ZM_TIMEOUT:
            /* The first ZCAN or time-out is forgiven; a second ends the search. */
            if (timeouts++ == 0)
                continue;
            zm->rxtimeout = old_timeout;
            return ERROR;
        case ZRQINIT:
            /* A ZRQINIT with ZCOMMAND in ZF0 is ignored; any other unexpected header is answered
               with ZNAK. */
            if (zm->Rxhdr[ZF0] == ZCOMMAND)
                continue;
            /* fall through */
        default:
            zm_set_header_payload(zm, 0);
            zm_send_hex_header(zm, ZNAK);
            continue;
        }
    }
    zm->rxtimeout = old_timeout;
    return ERROR;
}

/* 0: protocol known; non-zero: failed. */
static int getnak(sz_t* sz)
{
    zm_t* zm = sz->zm;
    int tries = 0;
    long stray = 0;
    sz->lastrx = 0;
    for (;;) {
        tries++;
        int firstch = readbyte(sz, 100);
        switch (firstch) {
        case ZPAD:
            if (getzrxinit(sz))
                return ERROR;
            return OK;
        case ZM_TIMEOUT:
            /* Once stray bytes went by, a silent line ends the search too. */
            if (tries >= 3) {
                log_error("Timeout on pathname");
                return 1;
            }
            if (tries > 1 && sz->zrqinits_sent <= 3) {
                zm_set_header_payload(zm, 0);
                zm_send_hex_header(zm, ZRQINIT);
                sz->zrqinits_sent++;
            }
            continue;
        /* Streaming mode: 1024-byte blocks with CRC, and wcputsec stops waiting for ACKs. */
        case WANTG:
            (void)io_mode(sz->fd, 2);
            sz->optiong = 1;
            sz->blklen = 1024;
            /* fall through */
        case WANTCRC:
            sz->crcflag = 1;
            /* fall through */
        case NAK:
            return OK;
        case CAN:
            /* Two CAN bytes in a row cancel the search. */
            firstch = readbyte(sz, 20);
            if (firstch == CAN && sz->lastrx == CAN)
                return 1;
            break;
        default:
            break;
        }
        if (++stray > SEARCH_STRAY_MAX) {
            log_error("Timeout on pathname");
            return 1;
        }
        sz->lastrx = firstch;
    }
}

/* ---------------------------------------------------------------- XMODEM blocks */

static int wcputsec(sz_t* sz, const char* buf, int sectnum, size_t cseclen)
{
    zm_t* zm = sz->zm;
    int firstch = 0;
    for (int attempts = 0; attempts <= RETRYMAX; attempts++) {
        sz->lastrx = firstch;
        /* Frame start: STX for 1024 bytes, SOH otherwise, then the block number and its complement
           (block 1 gives 0x01, 0xFE). */
        zm_putc(zm, cseclen == 1024 ? STX : SOH);
        zm_putc(zm, sectnum & 0xFF);
        zm_putc(zm, (-sectnum - 1) & 0xFF);
        unsigned short oldcrc = 0;
        int checksum = 0;
        for (size_t i = 0; i < cseclen; i++) {
            zm_putc(zm, buf[i]);
            oldcrc = updcrc(0377 & buf[i], oldcrc);
            checksum += buf[i];
        }
        if (sz->crcflag) {
            /* Two zero bytes are fed through the CRC before its high and low bytes go out. */
            oldcrc = updcrc(0, updcrc(0, oldcrc));
            zm_putc(zm, oldcrc >> 8);
            zm_putc(zm, oldcrc & 0xFF);
        } else
            zm_putc(zm, checksum & 0xFF);
        zm_flush(zm);
        if (sz->optiong) {
            sz->firstsec = 0;
            return OK;
        }
        firstch = readbyte(sz, zm->rxtimeout);
    gotnak:
        switch (firstch) {
        case CAN:
            if (sz->lastrx == CAN) {
            cancan:
                log_error("Cancelled");
                return ERROR;
            }
            break;
        case ZM_TIMEOUT:
            log_error("Timeout on sector ACK");
            continue;
        case WANTCRC:
            if (sz->firstsec)
                sz->crcflag = 1;
            /* fall through */
        case NAK:
            log_error("NAK on sector");
            continue;
        case ACK:
            sz->firstsec = 0;
            /* totsecs counts 128-byte units, so a 1024-byte block adds 8. */
            sz->totsecs += (int)(cseclen >> 7);
            return OK;
        case ZM_ERROR:
            log_error("Got burst for sector ACK");
            break;
        default:
            log_error("Got %02x for sector ACK", firstch);
            break;
        }
        /* Drains input until a time-out; a NAK or 'C' on the way jumps back to the retry, and two
           CANs cancel. */
        for (;;) {
            sz->lastrx = firstch;
            if ((firstch = readbyte(sz, zm->rxtimeout)) == ZM_TIMEOUT)
                break;
            if (firstch == NAK || firstch == WANTCRC)
                goto gotnak;
            if (firstch == CAN && sz->lastrx == CAN)
                goto cancan;
        }
    }
    log_error("Retry Count Exceeded");
    return ERROR;
}

/* Reads up to count bytes and pads a short read with 032 to count; returns bytes read, 0 at end of
   file. */
static size_t filbuf(sz_t* sz, char* buf, size_t count)
{
    size_t m = fread(buf, 1, count, sz->input_f);
    if (m == 0)
        return 0;
    for (size_t i = m; i < count; i++)
        buf[i] = 032;
    return m;
}

/* Sends the file as numbered blocks after the receiver's start byte, then EOT until ACKed. */
static int wctx(sz_t* sz, struct zm_fileinfo* zi)
{
    zm_t* zm = sz->zm;
    int firstch;
    log_debug("sz_transmit_file_contents:file length=%ld", (long)zi->bytes_total);
    /* Bytes other than NAK, 'C', 'G', CAN or a time-out are discarded. */
    while ((firstch = readbyte(sz, zm->rxtimeout)) != NAK && firstch != WANTCRC &&
           firstch != WANTG && firstch != ZM_TIMEOUT && firstch != CAN)
        ;
    if (firstch == CAN) {
        log_error("Receiver Cancelled");
        return ERROR;
    }
    if (firstch == WANTCRC || firstch == WANTG)
        sz->crcflag = 1;
    /* A YMODEM receiver asks for the data with 'C' (or 'G'); a NAK here is
     * an XMODEM receiver's retry after its wait for block 1 ran out, which a
     * time-out longer than that wait lets through. */
    if (firstch == WANTCRC || firstch == WANTG)
        sz->ymodem_batch = 1;
    int sectnum = 0;
    for (;;) {
        /* The last 896 bytes or fewer go in 128-byte blocks. A 1000-byte file sends one full
           block, 24 bytes padded; an 800-byte file sends seven 128-byte blocks. */
        size_t len = zi->bytes_total > zi->bytes_sent + 896 ? sz->blklen : 128;
        if (!filbuf(sz, sz->txbuf, len))
            break;
        if (wcputsec(sz, sz->txbuf, ++sectnum, len) == ERROR)
            return ERROR;
        /* bytes_sent includes the 032 padding. */
        zi->bytes_sent += len;
    }
    close_input(sz);
    int attempts = 0;
    do {
        /* Input is flushed before each EOT, so only a reply to this EOT counts. */
        zreadline_flushline(zm->zr);
        zm_putc(zm, EOT);
        zm_flush(zm);
        ++attempts;
    } while ((firstch = readbyte(sz, zm->rxtimeout)) != ACK && attempts < RETRYMAX);
    if (firstch != ACK) {
        log_error("No ACK on EOT");
        return ERROR;
    }
    return OK;
}

/* ---------------------------------------------------------------- data length */

static long calc_blklen(sz_t* sz, long total_sent)
{
    long this_bytes_per_error;
    if (B.total_bytes == 0) {
        B.total_bytes = total_sent;
        return 0;
    }
    /* The next five calls use start_blklen, capped at 1024 once errors were seen. */
    if (B.calcs_done < 5) {
        B.calcs_done++;
        long len = (sz->error_count && sz->start_blklen > 1024) ? 1024 : sz->start_blklen;
        B.last_blklen = len;
        return len;
    }
    if (!sz->error_count) {
        if (sz->start_blklen == sz->max_blklen)
            return B.last_blklen = sz->start_blklen;
        this_bytes_per_error = LONG_MAX;
        goto calc;
    }
    /* A new error count halves the length when its bit 2 is set, bounded to 32..512, and restarts
       the per-error measure. */
    if (sz->error_count != B.last_error_count) {
        if (sz->error_count & 2) {
            B.last_blklen /= 2;
            if (B.last_blklen < 32)
                B.last_blklen = 32;
            else if (B.last_blklen > 512)
                B.last_blklen = 512;
            log_trace("sz_calculate_block_length: reduced to %d due to error\n", (int)B.last_blklen);
        }
        B.last_error_count = sz->error_count;
        B.last_bytes_per_error = 0;
        return B.last_blklen;
    }
    this_bytes_per_error = total_sent / sz->error_count;
    if (this_bytes_per_error < 100)
        this_bytes_per_error = 100;
    {
        /* A per-error change of 3 bytes or less keeps the length. */
        long d = this_bytes_per_error - B.last_bytes_per_error;
        if (d <= 3 && d >= -3)
            return B.last_blklen;
    }
    B.last_bytes_per_error = this_bytes_per_error;
calc : {
    unsigned long best_cost = 0;
    long best_size = 32;
    /* Cost model over 32, 64, ... max_blklen. For 10000 bytes, 2000 bytes per error and max 1024,
       costs are 16124, 13438, 12252, 12190, 13110 and 15490, so 256 wins. */
    for (long i = 32; i <= sz->max_blklen; i *= 2) {
        unsigned long ok = (unsigned long)(B.total_bytes / i + 1);
        unsigned long failed = (unsigned long)(i + 18) * ok / (unsigned long)this_bytes_per_error;
        unsigned long cost = (unsigned long)B.total_bytes + 18 * ok + (unsigned long)(i + 38) * failed;
        if (best_cost == 0 || cost < best_cost) {
            best_cost = cost;
            best_size = i;
        }
    }
    /* The length can at most double per call. */
    if (B.last_blklen > 0 && best_size > 2 * B.last_blklen)
        best_size = 2 * B.last_blklen;
    B.last_blklen = best_size;
    return best_size;
}
}

/* ---------------------------------------------------------------- ZMODEM data */

static int getinsync(sz_t* sz, struct zm_fileinfo* zi, int flag)
{
    zm_t* zm = sz->zm;
    uint32_t rxpos;
    for (;;) {
        int c = zm_get_header(zm, &rxpos);
        switch (c) {
        case ZCAN:
        case ZABORT:
        case ZFIN:
        case ZM_TIMEOUT:
            return ERROR;
        case ZRPOS:
            if (sz->input_f)
                clearerr(sz->input_f);
            /* Unmapped input must seek to the requested offset; a missing stream or failed seek
               ends the file. */
            if (!sz->mm_addr && (!sz->input_f || fseeko(sz->input_f, (off_t)rxpos, SEEK_SET)))
                return ERROR;
            zi->eof_seen = 0;
            sz->bytcnt = sz->lrxpos = (long)rxpos;
            zi->bytes_sent = rxpos;
            /* A ZRPOS for the same offset as the previous one counts as an error. */
            if (sz->lastsync == (long)rxpos)
                sz->error_count++;
            sz->lastsync = (long)rxpos;
            return c;
        case ZACK:
            sz->lrxpos = (long)rxpos;
            if (flag || zi->bytes_sent == rxpos)
                return ZACK;
            continue;
        case ZRINIT:
        case ZSKIP:
            close_input(sz);
            return c;
        default:
            /* Any other header counts an error and is answered with ZNAK. */
            sz->error_count++;
            zm_set_header_payload(zm, 0);
            zm_send_binary_header(zm, ZNAK);
            continue;
        }
    }
}

static void send_subpacket(sz_t* sz, const char* buf, size_t n, int e)
{
    if (sz->zm->crc32t)
        zm_send_data32(sz->zm, buf, n, e);
    else
        zm_send_data(sz->zm, buf, n, e);
}

/* Progress report when due; ERROR stops the transfer. */
static int report_progress(sz_t* sz, struct zm_fileinfo* zi)
{
    if (!(sz->tick || sz->stop_time || sz->min_bps))
        return OK;
    int threshold = sz->min_bps ? 3 : 7;
    if (P.not_printed > threshold || (long)zi->bytes_sent > P.last_reported + P.last_bps / 2) {
        time_t now;
        long secs = (long)timing(0, &now);
        if (secs == 0)
            secs = 1; /* no division by zero in the first second */
        P.last_bps = (long)zi->bytes_sent / secs;
        int minleft = 0, secleft = 0;
        if (P.last_bps > 0) {
            long left = ((long)zi->bytes_total - (long)zi->bytes_sent) / P.last_bps;
            if (left < 0)
                left = 0;
            minleft = (int)(left / 60);
            secleft = (int)(left % 60);
        }
        if (sz->min_bps && secs > sz->min_bps_time && P.last_bps < sz->min_bps) {
            log_info("sz_transmit_file_contents_by_zmodem: bps rate %ld below min %ld", P.last_bps,
                     sz->min_bps);
            return ERROR;
        }
        if (sz->stop_time && time(NULL) >= sz->stop_time) {
            log_info("sz_transmit_file_contents_by_zmodem: reached stop time");
            return ERROR;
        }
        log_debug("Bytes Sent:%7ld/%7ld   BPS:%-8ld ETA %02d:%02d  ", (long)zi->bytes_sent,
                  (long)zi->bytes_total, P.last_bps, minleft, secleft);
        if (sz->tick && !sz->tick(zi->fname, (long)zi->bytes_sent, (long)zi->bytes_total,
                                  P.last_bps, minleft, secleft, sz->user)) {
            log_info("sz_transmit_file_contents_by_zmodem: tick callback returns FALSE");
            return ERROR;
        }
        P.last_reported = (long)zi->bytes_sent;
    } else
        P.not_printed++;
    return OK;
}

/* Reads the next piece of data into *data; sets eof_seen. */
static size_t take_data(sz_t* sz, struct zm_fileinfo* zi, size_t len, const char** data)
{
    if (sz->mm_addr) {
        size_t pos = zi->bytes_sent;
        /* Mapped end: size 3000, offset 2048 and len 1024 give 952 bytes and eof; ending exactly
           at 3000 also sets eof. */
        if (pos + len >= sz->mm_size) {
            len = pos < sz->mm_size ? sz->mm_size - pos : 0;
            zi->eof_seen = 1;
        }
        *data = sz->mm_addr + pos;
        return len;
    }
    *data = sz->txbuf;
    if (!sz->input_f) {
        zi->eof_seen = 1;
        return 0;
    }
    size_t n = fread(sz->txbuf, 1, len, sz->input_f);
    if (n < len)
        zi->eof_seen = 1;
    else {
        /* A full read peeks one byte, so eof is seen even when the file ends on a block boundary. */
        int c = getc(sz->input_f);
        if (c == EOF)
            zi->eof_seen = 1;
        else
            ungetc(c, sz->input_f);
    }
    return n;
}

/* The receiver's word after a stream end or a header seen during data. */
static int after_stream(sz_t* sz, struct zm_fileinfo* zi, int c)
{
    for (;;) {
        switch (c) {
        case ZRINIT:
            close_input(sz);
            return OK;
        case ZSKIP:
            close_input(sz);
            return ZSKIP;
        case ZACK:
        case ZRPOS:
            break;
        default:
            close_input(sz);
            return ERROR;
        }
        int again = 0;
        while (rdchk(sz->fd) > 0) {
            int b = readbyte(sz, 0);
            if (b == CAN || b == ZPAD) {
                c = getinsync(sz, zi, 1);
                again = 1;
                break;
            }
            /* An XOFF pauses until a byte or a time-out arrives. */
            if (b == XOFF || b == (XOFF | 0200))
                (void)readbyte(sz, 100);
        }
        if (!again)
            return -100; /* restart with a new ZDATA header */
    }
}

/* Streams the file as ZDATA frames from bytes_sent and ends with ZEOF; returns OK, ZSKIP or ERROR. */
static int zsendfdata(sz_t* sz, struct zm_fileinfo* zi)
{
    zm_t* zm = sz->zm;
    map_input(sz);
    sz->lrxpos = 0;
    c_junk = 0;
    int eof_tries = 0;

/* Each frame starts with a ZDATA header carrying the offset, which changes after a ZRPOS. */
somemore:
    sz->txwcnt = 0;
    zm_set_header_payload(zm, (uint32_t)zi->bytes_sent);
    zm_send_binary_header(zm, ZDATA);
    int e = ZCRCG;
    do {
        long len = calc_blklen(sz, B.total_sent);
        if (len != (long)sz->blklen) {
            log_trace("blklen now %d\n", (int)len);
            sz->blklen = (size_t)len;
        }
        const char* data;
        size_t n = take_data(sz, zi, (size_t)len, &data);
        /* Subpacket end: ZCRCE at end of file, ZCRCW after junk or right after a repositioning
           (bytcnt equals lastsync), ZCRCQ each txwspac window bytes, else ZCRCG. */
        if (zi->eof_seen)
            e = ZCRCE;
        else if (c_junk > 3)
            e = ZCRCW;
        else if (sz->bytcnt == sz->lastsync)
            e = ZCRCW;
        else if (sz->txwindow && (sz->txwcnt += (unsigned)n) >= sz->txwspac) {
            sz->txwcnt = 0;
            e = ZCRCQ;
        } else
            e = ZCRCG;
        if (report_progress(sz, zi) == ERROR) {
            close_input(sz);
            return ERROR;
        }
        send_subpacket(sz, data, n, e);
        B.total_sent += (long)n + 18;
        zi->bytes_sent += n;
        sz->bytcnt = (long)zi->bytes_sent;
        if (e == ZCRCW) {
            c_junk = 0;
            /* A ZCRCW waits for the receiver; a ZACK or ZRPOS with nothing pending restarts the
               frame at bytes_sent. */
            int r = after_stream(sz, zi, getinsync(sz, zi, 0));
            if (r == -100)
                goto somemore;
            last_data_outcome = r;
            return r;
        }
        zm_flush(zm);
        /* Pending input is checked without blocking between subpackets. */
        while (rdchk(sz->fd) > 0) {
            int c = readbyte(sz, 0);
            if (c == XOFF || c == (XOFF | 0200)) {
                (void)readbyte(sz, 100);
                continue;
            }
            if (c == CAN || c == ZPAD) {
                int h = getinsync(sz, zi, 1);
                if (h == ZACK)
                    continue;
                /* An empty ZCRCE ends the frame before the receiver's header is acted on. */
                send_subpacket(sz, "", 0, ZCRCE);
                int r = after_stream(sz, zi, h);
                if (r == -100)
                    goto somemore;
                last_data_outcome = r;
                return r;
            }
            c_junk++;
        }
        if (sz->txwindow) {
            /* Waits while unacknowledged bytes reach txwindow, sending one ZCRCQ if none went out,
               until ZACKs move lrxpos. */
            while ((unsigned long)(sz->bytcnt - sz->lrxpos) >= sz->txwindow) {
                log_debug("%ld (%ld,%ld) window >= %u", sz->bytcnt, sz->lrxpos,
                          sz->bytcnt - sz->lrxpos, sz->txwindow);
                if (e != ZCRCQ)
                    send_subpacket(sz, "", 0, e = ZCRCQ);
                int h = getinsync(sz, zi, 1);
                if (h != ZACK) {
                    send_subpacket(sz, "", 0, ZCRCE);
                    int r = after_stream(sz, zi, h);
                    if (r == -100)
                        goto somemore;
                    last_data_outcome = r;
                    return r;
                }
            }
            log_debug("window = %ld", sz->bytcnt - sz->lrxpos);
        }
    } while (!zi->eof_seen);

    /* ZEOF is repeated while the receiver only ACKs, up to ZEOF_TRIES; ZRPOS resumes data and
       ZRINIT means the file arrived. */
    for (;;) {
        zm_set_header_payload(zm, (uint32_t)zi->bytes_sent);
        zm_send_binary_header(zm, ZEOF);
        int c = getinsync(sz, zi, 0);
        switch (c) {
        case ZACK:
            if (++eof_tries < ZEOF_TRIES)
                continue;
            close_input(sz);
            return last_data_outcome = ERROR;
        case ZRPOS:
            goto somemore;
        case ZRINIT:
            close_input(sz);
            return last_data_outcome = OK;
        case ZSKIP:
            close_input(sz);
            return last_data_outcome = ZSKIP;
        default:
            close_input(sz);
            return last_data_outcome = ERROR;
        }
    }
}

/* CRC-32 of the file's first len bytes (the whole file when len is 0). */
static uint32_t file_crc(sz_t* sz, struct zm_fileinfo* zi, size_t len)
{
    map_input(sz);
    if (len == 0 || len > zi->bytes_total)
        len = zi->bytes_total;
    if (sz->mm_addr)
        return zm_crc32_buf(sz->mm_addr, len < sz->mm_size ? len : sz->mm_size);
    if (!sz->input_f)
        return 0;
    /* A failed rewind returns 0xFFFFFFFF, and an empty read returns 0. */
    if (fseeko(sz->input_f, 0, SEEK_SET) != 0)
        return 0xFFFFFFFFu;
    uint32_t crc = 0xFFFFFFFFu;
    int c;
    size_t n = 0;
    while (n < len && (c = getc(sz->input_f)) != EOF) {
        crc = UPDC32(c, crc);
        n++;
    }
    if (n == 0) {
        (void)fseeko(sz->input_f, 0, SEEK_SET);
        return 0;
    }
    (void)fseeko(sz->input_f, 0, SEEK_SET);
    return ~crc;
}

/* Sends ZFILE with the pathname block and waits for ZRPOS (start data there), ZSKIP, ZCRC or a
   failure; up to ZFILE_TRIES rounds. */
static int zsendfile(sz_t* sz, struct zm_fileinfo* zi, const char* buf, size_t blen)
{
    zm_t* zm = sz->zm;
    uint32_t rxpos;
    for (int tries = 0; tries < ZFILE_TRIES; tries++) {
        /* ZF0 carries the conversion option and ZF1 the management option, plus the no-local-file
           flag when lskipnocor is set. */
        zm->Txhdr[ZF0] = (unsigned char)sz->lzconv;
        zm->Txhdr[ZF1] = (unsigned char)sz->lzmanag;
        if (sz->lskipnocor)
            zm->Txhdr[ZF1] |= ZMSKNOLOC;
        zm->Txhdr[ZF2] = 0;
        zm->Txhdr[ZF3] = 0;
        zm_send_binary_header(zm, ZFILE);
        send_subpacket(sz, buf, blen, ZCRCW);
    again:
        switch (zm_get_header(zm, &rxpos)) {
        case ZRINIT: {
            int c;
            /* After a ZRINIT, bytes keep being read until a 5-second gap; a ZPAD among them means
               another header follows, otherwise ZFILE is resent. */
            while ((c = readbyte(sz, 50)) > 0)
                if (c == ZPAD)
                    goto again;
            continue;
        }
        default:
            continue;
        case ZRQINIT:
            log_info("got ZRQINIT");
            return ERROR;
        case ZCAN:
            log_info("got ZCAN");
            return ERROR;
        case ZM_TIMEOUT:
        case ZABORT:
        case ZFIN:
            return ERROR;
        case ZCRC:
            zm_set_header_payload(zm, file_crc(sz, zi, rxpos));
            zm_send_binary_header(zm, ZCRC);
            goto again;
        case ZSKIP:
            close_input(sz);
            log_debug("receiver skipped");
            return ZSKIP;
        case ZRPOS:
            /* Only unmapped input seeks; a mapped file is read at bytes_sent directly. */
            if (!sz->mm_addr && sz->input_f && rxpos &&
                fseeko(sz->input_f, (off_t)rxpos, SEEK_SET) != 0) {
                log_debug("fseek failed: %s", strerror(errno));
                return ERROR;
            }
            if (rxpos)
                zi->bytes_skipped = rxpos;
            zi->bytes_sent = rxpos;
            sz->bytcnt = (long)rxpos;
            /* lastsync one below the start, so the first subpacket is not forced to ZCRCW. */
            sz->lastsync = (long)rxpos - 1;
            return zsendfdata(sz, zi);
        }
    }
    log_error("zsendfile: no answer to ZFILE after %d tries", ZFILE_TRIES);
    return ERROR;
}

/* Pathname block and file header; for ZMODEM the data follows. */
static int wctxpn(sz_t* sz, struct zm_fileinfo* zi)
{
    zm_t* zm = sz->zm;
    /* Without ZMODEM, the receiver's protocol byte must come first. */
    if (!zm->zmodem_requested && getnak(sz)) {
        log_debug("sz_getnak failed");
        return ERROR;
    }
    memset(sz->txbuf, 0, sizeof sz->txbuf);
    const char* name = zi->fname ? zi->fname : "";
    if (!sz->fullname) {
        const char* slash = strrchr(name, '/');
        if (slash)
            name = slash + 1;
    }
    size_t nlen = strlen(name);
    /* The name is cut so that 200 bytes stay free for the fields. */
    if (nlen > sizeof sz->txbuf - 200)
        nlen = sizeof sz->txbuf - 200;
    memcpy(sz->txbuf, name, nlen);
    char* p = sz->txbuf + nlen + 1;
    if (nlen > 0) {
        if (sz->io_size_only)
            sprintf(p, "%lu", (unsigned long)zi->bytes_total);
        else
            sprintf(p, "%lu %lo %o 0 %d %ld", (unsigned long)zi->bytes_total, (long)zi->modtime,
                    sz->no_unixmode ? 0 : (unsigned)zi->mode, sz->filesleft, sz->totalleft);
        log_info("Sending: %s", name);
        /* Counters stay at 0 or above: a later file never announces
         * negative counts. */
        if (sz->filesleft > 0)
            sz->filesleft--;
        /* totalleft drops by each file's size, and it is reset to 0 when it would go negative or
           fewer than two files remain. */
        sz->totalleft -= (long)zi->bytes_total;
        if (sz->totalleft < 0 || sz->filesleft < 2)
            sz->totalleft = 0;
    }
    /* If the text reaches byte 125, blklen becomes 1024. Otherwise bytes 127 and 126 hold the size
       in 128-byte blocks: 1000 bytes gives 8 and 0. */
    if (sz->txbuf[125])
        sz->blklen = 1024;
    else {
        sz->txbuf[127] = (char)((zi->bytes_total + 127) >> 7);
        sz->txbuf[126] = (char)((zi->bytes_total + 127) >> 15);
    }
    if (zm->zmodem_requested)
        return zsendfile(sz, zi, sz->txbuf, 1 + strlen(p) + (size_t)(p - sz->txbuf));
    /* Without ZMODEM, the pathname block goes out as block 0 of 128 bytes. */
    if (wcputsec(sz, sz->txbuf, 0, 128) == ERROR)
        return ERROR;
    return OK;
}

/* Sends one path. Files that can't be opened or aren't files are skipped with OK (an open failure
   counts in errcnt); only protocol failures return ERROR. */
static int wcs(sz_t* sz, const char* path)
{
    if (sz->restricted && strstr(path, "../")) {
        zm_canit(sz->zm);
        log_fatal("security violation: not allowed to upload from %s", path);
        return ERROR;
    }
    sz->input_f = fopen(path, "rb");
    if (!sz->input_f) {
        log_error("cannot open %s: %s", path, strerror(errno));
        sz->errcnt++;
        return OK;
    }
    struct stat f;
    if (fstat(fileno(sz->input_f), &f) != 0 || S_ISDIR(f.st_mode) || S_ISBLK(f.st_mode)) {
        log_error("is not a file: %s", path);
        close_input(sz);
        return OK;
    }
    struct zm_fileinfo zi;
    memset(&zi, 0, sizeof zi);
    zi.fname = (char*)path;
    zi.modtime = f.st_mtime;
    zi.mode = f.st_mode;
    /* A FIFO's size is unknown, so the placeholder 2000000000 is announced. */
    zi.bytes_total = S_ISFIFO(f.st_mode) ? 2000000000u : (size_t)f.st_size;
    timing(1, NULL);
    sz->filcnt++;
    switch (wctxpn(sz, &zi)) {
    case ERROR:
        close_input(sz);
        return ERROR;
    case ZSKIP:
        log_error("skipped: %s", path);
        close_input(sz);
        return OK;
    }
    /* XMODEM/YMODEM data follows the pathname block here; ZMODEM data was already sent inside
       wctxpn. */
    if (!sz->zm->zmodem_requested && wctx(sz, &zi) == ERROR) {
        close_input(sz);
        return ERROR;
    }
    close_input(sz);
    double secs = timing(0, NULL);
    if (secs < 1.0)
        secs = 0.5;
    log_debug("Bytes Sent:%7ld   BPS:%-8ld", (long)zi.bytes_sent, (long)(zi.bytes_sent / secs));
    if (sz->complete)
        sz->complete(zi.fname, 0, zi.bytes_sent, zi.modtime, sz->user);
    return OK;
}

/* Sends each path, stopping at the first ERROR, then ends the session: ZFIN for ZMODEM, an empty
   pathname block for a YMODEM batch, nothing for XMODEM. */
static int sz_transmit_files(sz_t* sz, int count, const char** paths)
{
    sz->crcflag = 0;
    sz->firstsec = 1;
    sz->bytcnt = -1;
    for (int i = 0; i < count; i++)
        if (wcs(sz, paths[i]) == ERROR)
            return ERROR;
    if (sz->filcnt == 0) {
        zm_canit(sz->zm);
        log_info("Can't open any requested files.");
        return ERROR;
    }
    if (sz->zm->zmodem_requested) {
        if (zm_saybibi(sz->zm) != 0)
            return ERROR;
    } else if (sz->ymodem_batch) {
        struct zm_fileinfo zi;
        memset(&zi, 0, sizeof zi);
        zi.fname = (char*)"";
        if (wctxpn(sz, &zi) == ERROR)
            return ERROR;
    }
    return OK;
}

/* Runs a whole send session under the transfer lock. Returns 128 on a protocol failure or any
   unopenable file, 0 otherwise. */
int zmodem_send(int fd, int file_count, const char** file_list, zm_tick_cb tick,
                zm_complete_cb complete, void* user, int timeout)
{
    zm_transfer_lock();
    log_set_level(LOG_ERROR);
    sz_t* sz = (sz_t*)calloc(1, sizeof *sz);
    if (!sz) {
        log_fatal("out of memory");
        zm_transfer_unlock();
        return 128;
    }
    sz->zm = zm_init(fd, 128, 256, timeout < 0, timeout < 0 ? 0 : timeout * 10, 0, 0, 2400, 1,
                     1400);
    if (!sz->zm) {
        free(sz);
        zm_transfer_unlock();
        return 128;
    }
    zm_t* zm = sz->zm;
    sz->fd = fd;
    sz->bytcnt = -1;
    sz->crcflag = 0;
    sz->firstsec = 1;
    sz->canseek = 1;
    sz->blklen = 128;
    sz->rxbuflen = 16384;
    sz->wantfcs32 = 1;
    sz->max_blklen = 1024;
    sz->start_blklen = 1024;
    sz->tick = tick;
    sz->complete = complete;
    sz->user = user;
    log_info("initial protocol is ZMODEM");

    zm->baudrate = io_mode(fd, 1);
    /* Sends "rz\r\n" ahead of the protocol, then discards whatever input is already waiting before
       the first ZRQINIT. */
    zm_write(zm, "rz\r\n", 4);
    zm_flush(zm);
    zreadline_flush(zm->zr);
    for (;;) {
        fd_set fds;
        FD_ZERO(&fds);
        FD_SET(fd, &fds);
        struct timeval tv = {0, 0};
        unsigned char b;
        if (select(fd + 1, &fds, NULL, NULL, &tv) <= 0 || read(fd, &b, 1) != 1)
            break;
    }
    zreadline_flush(zm->zr);
    zm_set_header_payload(zm, 0);
    zm_send_hex_header(zm, ZRQINIT);
    sz->zrqinits_sent++;

    if (sz_transmit_files(sz, file_count, file_list) == ERROR) {
        sz->exitcode = 128;
        zm_canit(zm);
    }
    close_input(sz);
    zm_flush(zm);
    (void)io_mode(fd, 0);
    int result;
    if (sz->exitcode || sz->errcnt) {
        log_info("Transfer incomplete");
        result = 128;
    } else {
        log_info("Transfer complete");
        result = 0;
    }
    zm_deinit(zm);
    free(sz);
    zm_transfer_unlock();
    return result;
}
