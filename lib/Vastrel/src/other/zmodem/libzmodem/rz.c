/* ZMODEM receiver. */
#define _GNU_SOURCE
#include "zmodem.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#define OK 0
#define ERROR (-1)
#define MAX_BLOCK 8192
/* The attention string taken from ZSINIT is kept up to this many bytes; attn has one more byte for
   its terminating NUL. */
#define ZATTNLEN 32
/* procheader(): the session must fail, not just skip the file. */
#define PROC_FATAL (-2)

/* Per-file receive state. rzfiles zeroes it before each file, and procheader fills it from the
   ZFILE block. */
struct rz_fileinfo {
    char* fname;
    time_t modtime;
    mode_t mode;
    /* Size announced by the sender, or 2000000000 when the block carries no size. It feeds
       progress, the approver and the resume check. */
    size_t bytes_total;
    /* Offset the output file has reached; each ZRPOS and data ACK the receiver sends carries this
       value. */
    size_t bytes_received;
    int eof_seen;
};

typedef struct rz {
    zm_t* zm;
    /* Attention string the sender supplied in ZSINIT. zmputs sends it to interrupt the sender's
       stream after an error or an out-of-order subpacket. */
    char attn[ZATTNLEN + 1];
    /* Holds the ZFILE block or a data subpacket; the spare byte lets tryz NUL-terminate a full
       8192-byte block. */
    char secbuf[MAX_BLOCK + 1];
    FILE* fout;
    char* pathname;
    /* Header tryz sends to invite the next file: ZRINIT normally, ZSKIP once after procheader
       refused a file. */
    int tryzhdrtype;
    int zconv;
    int zmanag;
    int ztrans;
    int skip_if_not_found;
    /* When non-zero, replaces the sender's ZF1 management option in procheader; zmodem_receive
       sets it to ZMCLOB. */
    int lzmanag;
    /* Chooses between raw writes and the text path in putsec, which drops carriage returns. */
    int thisbinary;
    int restricted;
    int lower_names;
    int junk_path;
    int nulldev;
    int topipe;
    int o_sync;
    int permission0666;
    long min_bps;
    long min_bps_time;
    time_t stop_time;
    zm_tick_cb tick;
    zm_complete_cb complete;
    zm_approver_cb approver;
    void* user;
    const char* dir;
    int startup_attempts;
    int fd;
    /* Set once a text-mode file hit byte 032; putsec then discards the rest of that file's data. */
    int ascii_eof;
} rz_t;

/* Subpackets that arrived ahead of their position (process-wide, guarded
 * by the transfer lock). */
struct early {
    struct early* next;
    size_t pos;
    size_t len;
    char data[];
};
/* Kept subpackets, newest first; use_early scans the whole list for the current file offset. */
static struct early* early_list;
static char* current_name;

/* Drops each kept subpacket that starts before pos, even one that reaches past pos, because the
   file already holds data at its start. */
static void early_clear_below(size_t pos)
{
    struct early** pp = &early_list;
    while (*pp) {
        if ((*pp)->pos < pos) {
            struct early* e = *pp;
            log_debug("removing unneeded saved out-of-sync-paket %lx, len %ld", (unsigned long)e->pos,
                      (long)e->len);
            *pp = e->next;
            free(e);
        } else
            pp = &(*pp)->next;
    }
}

static void early_save(size_t pos, const char* data, size_t len)
{
    /* On allocation failure the subpacket is simply not kept; rzfile's next ZRPOS asks for that
       offset again. */
    struct early* e = (struct early*)malloc(sizeof *e + len);
    if (!e) {
        log_fatal("out of memory");
        return;
    }
    log_debug("saving out-of-sync-block %lx, len %lu", (unsigned long)pos, (unsigned long)len);
    e->pos = pos;
    e->len = len;
    memcpy(e->data, data, len);
    e->next = early_list;
    early_list = e;
}

/* Sends an attention string: byte 0335 flushes and sends a break on the line, 0336 flushes and
   pauses one second, every other byte goes out as is. */
static void zmputs(rz_t* rz, const char* s)
{
    zm_t* zm = rz->zm;
    for (; *s; s++) {
        switch ((unsigned char)*s) {
        case 0335:
            zm_flush(zm);
            sendbrk(rz->fd);
            break;
        case 0336:
            zm_flush(zm);
            sleep(1);
            break;
        default:
            zm_putc(zm, *s);
        }
    }
    zm_flush(zm);
}

/* Sends the init header and reads headers until the sender offers a file (ZFILE, block left in
   secbuf), ends the session (ZCOMPL after answering ZFIN) or gives up (ERROR). */
static int tryz(rz_t* rz)
{
    zm_t* zm = rz->zm;
    int zrqinits_received = 0;
    size_t bytes_in_block = 0;
    /* Each received ZRQINIT adds one pass, up to ten of them: with startup_attempts 1, the first
       pass runs with n=0; a second runs only if one ZRQINIT came in (-1+1=0). */
    for (int n = rz->startup_attempts; (--n + zrqinits_received) >= 0 && zrqinits_received < 10;) {
        zm_set_header_payload(zm, 0);
        zm->Txhdr[ZF0] = CANFC32 | CANFDX | CANOVIO;
        if (zm->zctlesc)
            zm->Txhdr[ZF0] |= TESCCTL;
        zm_send_hex_header(zm, rz->tryzhdrtype);
        /* A ZSKIP goes out only once; later passes invite with ZRINIT again. */
        if (rz->tryzhdrtype == ZSKIP)
            rz->tryzhdrtype = ZRINIT;
    again:
        switch (zm_get_header(zm, NULL)) {
        case ZRQINIT:
            zrqinits_received++;
            continue;
        case ZFILE:
            rz->zconv = zm->Rxhdr[ZF0];
            /* A zero conversion option is treated as binary. */
            if (!rz->zconv)
                rz->zconv = ZCBIN;
            /* The no-local-file flag is moved out of the management byte into skip_if_not_found,
               so zmanag holds only the management option. */
            if (zm->Rxhdr[ZF1] & ZMSKNOLOC) {
                zm->Rxhdr[ZF1] &= ~ZMSKNOLOC;
                rz->skip_if_not_found = 1;
            }
            rz->zmanag = zm->Rxhdr[ZF1];
            rz->ztrans = zm->Rxhdr[ZF2];
            rz->tryzhdrtype = ZRINIT;
            {
                int c = zm_receive_data(zm, rz->secbuf, MAX_BLOCK, &bytes_in_block);
                zm->baudrate = io_mode(rz->fd, 3);
                if (c == GOTCRCW) {
                    /* Terminates the block so procheader can read the name as a C string. */
                    rz->secbuf[bytes_in_block < MAX_BLOCK ? bytes_in_block : MAX_BLOCK] = '\0';
                    return ZFILE;
                }
            }
            /* A damaged file block is refused with ZNAK and the next header is read without
               resending the init header. */
            zm_send_hex_header(zm, ZNAK);
            goto again;
        case ZSINIT:
            if (TESCCTL & zm->Rxhdr[ZF0])
                zm->zctlesc = 1;
            /* Keeps the sender's attention string, NUL-terminated inside attn, and acknowledges
               it; a bad subpacket clears it and answers ZNAK. */
            if (zm_receive_data(zm, rz->attn, ZATTNLEN, &bytes_in_block) == GOTCRCW) {
                rz->attn[bytes_in_block <= ZATTNLEN ? bytes_in_block : ZATTNLEN] = '\0';
                zm_set_header_payload(zm, 1);
                zm_send_hex_header(zm, ZACK);
                goto again;
            }
            rz->attn[0] = '\0';
            zm_send_hex_header(zm, ZNAK);
            goto again;
        case ZFREECNT:
            /* A free-space query is answered with 0xFFFFFFFF. */
            zm_set_header_payload(zm, 0xFFFFFFFFu);
            zm_send_hex_header(zm, ZACK);
            goto again;
        case ZCOMPL:
            goto again;
        case ZFIN:
            zm_ackbibi(zm);
            return ZCOMPL;
        case ZRINIT:
            log_info("got ZRINIT");
            return ERROR;
        case ZCAN:
            log_info("got ZCAN");
            return ERROR;
        /* Any other header uses up one pass and resends the init header. */
        default:
            continue;
        }
    }
    return ERROR;
}

/* A name that would leave the store directory, or hide in it. */
static int unsafe_name(const char* name)
{
    /* Rejects names that start with '.' or contain a slash or backslash; procheader fails the
       whole session on these. */
    return name[0] == '.' || strchr(name, '/') || strchr(name, '\\');
}

/* Parses secbuf's name and file information, picks a path, asks the approver and opens the output.
   Returns OK, ERROR (skip this file) or PROC_FATAL (end the session). */
static int procheader(rz_t* rz, struct rz_fileinfo* zi)
{
    char* name = rz->secbuf;
    size_t nlen = strlen(name);
    zi->fname = name;
    if (nlen > 0 && name[nlen - 1] == '/') {
        log_info("file name ends with a /, skipped: %s", name);
        return ERROR;
    }
    if (unsafe_name(name)) {
        log_info("%s: Security Violation", name);
        return PROC_FATAL;
    }
    log_debug("zmanag=%d, Lzmanag=%d", rz->zmanag, rz->lzmanag);
    log_debug("zconv=%d", rz->zconv);
    if (rz->lzmanag)
        rz->zmanag = rz->lzmanag;
    /* Only the ZMAPND management option appends; any other option truncates the file. */
    const char* openmode = (rz->zmanag & ZMMASK) == ZMAPND ? "a" : "w";
    /* Only ZCNL selects text conversion; file-type bits in the sent mode force binary below. */
    rz->thisbinary = rz->zconv != ZCNL;

    /* The file information follows the name's NUL. Size is decimal, time and mode are octal: "1000
       0 100644" gives 1000 bytes, no time and mode 0100644. */
    const char* p = name + nlen + 1;
    zi->bytes_total = 2000000000u;
    zi->modtime = 0;
    zi->mode = 0;
    zi->bytes_received = 0;
    zi->eof_seen = 0;
    if (*p) {
        long size = 0, mtime = 0;
        unsigned mode = 0;
        int n = sscanf(p, "%ld%lo%o", &size, &mtime, &mode);
        if (n >= 1 && size >= 0)
            zi->bytes_total = (size_t)size;
        if (n >= 2)
            zi->modtime = (time_t)mtime;
        if (n >= 3)
            zi->mode = (mode_t)mode;
        if (zi->mode & S_IFMT)
            rz->thisbinary = 1;
    } else {
        /* With no file information, one trailing dot is removed, so "README." becomes "README"; a
           lone "." is left as is. */
        if (nlen > 1 && name[nlen - 1] == '.')
            name[--nlen] = '\0';
    }

    free(rz->pathname);
    if (rz->dir && *rz->dir) {
        size_t dlen = strlen(rz->dir);
        /* Room for the directory, one '/', the name and the NUL. */
        rz->pathname = (char*)malloc(dlen + nlen + 2);
        if (rz->pathname)
            sprintf(rz->pathname, "%s%s%s", rz->dir, rz->dir[dlen - 1] == '/' ? "" : "/", name);
    } else
        rz->pathname = strdup(name);
    if (!rz->pathname) {
        log_fatal("out of memory");
        return PROC_FATAL;
    }
    free(current_name);
    current_name = strdup(rz->pathname);

    /* The approver sees the final path, announced size and time, and can refuse the file; refusal
       becomes a skip. */
    if (rz->approver && !rz->approver(rz->pathname, zi->bytes_total, zi->modtime, rz->user)) {
        log_info("%s: rejected by approver callback", rz->pathname);
        return ERROR;
    }
    log_info("Receiving: %s", name);

    /* Resume applies only to binary files that already exist and can be opened for update. */
    if (rz->zconv == ZCRESUM && rz->thisbinary) {
        FILE* f = fopen(rz->pathname, "r+b");
        if (f) {
            struct stat st;
            int restart_at_0 = 0;
            if (fstat(fileno(f), &st) == 0) {
                /* A local file larger than the announced size is rewritten from zero. */
                if ((size_t)st.st_size > zi->bytes_total)
                    restart_at_0 = 1;
                if (!restart_at_0) {
                    /* Resumes at the last whole 1024-byte boundary: a 5000-byte partial file
                       continues at 4096, the offset rzfile's first ZRPOS asks for. */
                    size_t pos = (size_t)st.st_size & ~(size_t)1023;
                    if (fseeko(f, (off_t)pos, SEEK_SET) == 0) {
                        zi->bytes_received = pos;
                        rz->fout = f;
                        return OK;
                    }
                }
            }
            fclose(f);
        }
    }
    rz->fout = fopen(rz->pathname, openmode);
    if (!rz->fout) {
        log_error("cannot open %s: %s", rz->pathname, strerror(errno));
        return ERROR;
    }
    return OK;
}

/* Writes one subpacket. Binary mode fails on a short write; text mode drops '\r' and stops at the
   first 032. */
static int putsec(rz_t* rz, const char* buf, size_t n)
{
    if (!rz->fout)
        return ERROR;
    if (rz->thisbinary)
        return fwrite(buf, 1, n, rz->fout) == n ? OK : ERROR;
    if (rz->ascii_eof)
        return OK;
    for (size_t i = 0; i < n; i++) {
        if (buf[i] == 032) {
            rz->ascii_eof = 1;
            break;
        }
        if (buf[i] != '\r')
            putc(buf[i], rz->fout);
    }
    return OK;
}

static int rz_closeit(rz_t* rz, struct rz_fileinfo* zi)
{
    if (!rz->fout)
        return OK;
    int r = fclose(rz->fout);
    rz->fout = NULL;
    if (r != 0) {
        log_error("file close error: %s", strerror(errno));
        /* A failed close removes the partial file. */
        unlink(rz->pathname);
        return ERROR;
    }
    if (zi->modtime) {
        struct timeval tv[2];
        /* Access time becomes now and modification time the sender's; a zero time leaves both
           alone. */
        gettimeofday(&tv[0], NULL);
        tv[1].tv_sec = zi->modtime;
        tv[1].tv_usec = 0;
        (void)utimes(rz->pathname, tv);
    }
    if (S_ISREG(zi->mode))
        (void)chmod(rz->pathname, (rz->permission0666 ? 0666 : 0777) & zi->mode);
    return OK;
}

/* Logs progress and calls tick when due. Returns ERROR when the rate is under min_bps after
   min_bps_time seconds or stop_time has passed. */
static int report_progress(rz_t* rz, struct rz_fileinfo* zi, long* last_bps, long* last_reported,
                           int* not_printed)
{
    if (!(rz->tick || rz->stop_time || rz->min_bps))
        return OK;
    int threshold = rz->min_bps ? 3 : 7;
    /* Reports after more than threshold skipped calls, or once more than half a second's worth of
       data (at the last rate) has arrived. */
    if (*not_printed > threshold || (long)zi->bytes_received > *last_reported + *last_bps / 2) {
        double el = timing(0, NULL);
        /* Under one second counts as half a second: 4000 bytes after 0.3 s gives 8000 bps. */
        if (el < 1.0)
            el = 0.5;
        *last_bps = (long)(zi->bytes_received / el);
        int minleft = 0, secleft = 0;
        if (*last_bps > 0) {
            /* Remaining bytes over the rate give the ETA: 80000 left at 1000 bps is 80 s, shown as
               01:20. */
            long left = ((long)zi->bytes_total - (long)zi->bytes_received) / *last_bps;
            if (left < 0)
                left = 0;
            minleft = (int)(left / 60);
            secleft = (int)(left % 60);
        }
        if (rz->min_bps && el > rz->min_bps_time && *last_bps < rz->min_bps) {
            log_debug("rz_receive_file: bps rate %ld below min %ld", *last_bps, rz->min_bps);
            return ERROR;
        }
        if (rz->stop_time && time(NULL) >= rz->stop_time) {
            log_debug("rz_receive_file: reached stop time");
            return ERROR;
        }
        log_info("\rBytes received: %7ld/%7ld   BPS:%-6ld ETA %02d:%02d  ",
                 (long)zi->bytes_received, (long)zi->bytes_total, *last_bps, minleft, secleft);
        if (rz->tick)
            (void)rz->tick(rz->pathname, (long)zi->bytes_received, (long)zi->bytes_total, *last_bps,
                           minleft, secleft, rz->user);
        *last_reported = (long)zi->bytes_received;
        *not_printed = 0;
    } else
        (*not_printed)++;
    return OK;
}

/* Advances past kept subpackets that now fit. */
static int use_early(rz_t* rz, struct rz_fileinfo* zi)
{
    int found;
    do {
        found = 0;
        /* Each pass first discards blocks the file has moved past, then applies at most one exact
           match. Applying one can line up the next, e.g. blocks kept at 2048 and 3072 both apply
           once 2048 is reached. */
        early_clear_below(zi->bytes_received);
        for (struct early** pp = &early_list; *pp; pp = &(*pp)->next) {
            if ((*pp)->pos == zi->bytes_received) {
                struct early* e = *pp;
                log_debug("using saved out-of-sync-paket %lx, len %ld", (unsigned long)e->pos,
                          (long)e->len);
                if (putsec(rz, e->data, e->len) != OK)
                    return ERROR;
                zi->bytes_received += e->len;
                *pp = e->next;
                free(e);
                found = 1;
                break;
            }
        }
    } while (found);
    return OK;
}

/* Receives one file announced in secbuf. Returns ZEOF when done, ZSKIP when skipped, ERROR or
   PROC_FATAL. */
static int rzfile(rz_t* rz, struct rz_fileinfo* zi)
{
    zm_t* zm = rz->zm;
    /* Error budget shared by time-outs, NAKs, bad subpackets and out-of-order data; each good
       subpacket restores it to 20. */
    int n = 20;
    size_t bytes_in_block = 0;
    long last_bps = 0, last_reported = 0;
    int not_printed = 0;
    int c;
    timing(1, NULL);
    rz->ascii_eof = 0;
    int ph = procheader(rz, zi);
    if (ph == PROC_FATAL)
        return PROC_FATAL;
    if (ph == ERROR)
        return (rz->tryzhdrtype = ZSKIP);

    for (;;) {
        /* Every pass back to the loop top asks the sender to continue from the current offset. */
        zm_set_header_payload(zm, (uint32_t)zi->bytes_received);
        zm_send_hex_header(zm, ZRPOS);
    nxthdr:
        switch (c = zm_get_header(zm, NULL)) {
        default:
            log_debug("rz_receive_file: zm_get_header returned %d", c);
            return ERROR;
        case ZNAK:
        case ZM_TIMEOUT:
            if (--n < 0) {
                log_debug("rz_receive_file: zm_get_header returned %d", c);
                return ERROR;
            }
            /* fall through */
        case ZFILE:
            /* A repeated ZFILE, or whatever follows a NAK or time-out, is read and thrown away
               before ZRPOS is sent again. */
            zm_receive_data(zm, rz->secbuf, MAX_BLOCK, &bytes_in_block);
            continue;
        case ZEOF:
            /* A ZEOF whose offset differs from the data received is ignored, and the next header
               is read. */
            if ((size_t)zm_reclaim_receive_header(zm) != zi->bytes_received)
                goto nxthdr;
            if (rz_closeit(rz, zi)) {
                rz->tryzhdrtype = ZFERR;
                return ERROR;
            }
            log_debug("rz_receive_file: normal EOF");
            if (rz->complete)
                rz->complete(rz->pathname, 0, zi->bytes_received, zi->modtime, rz->user);
            {
                double el = timing(0, NULL);
                if (el < 1.0)
                    el = 0.5;
                log_info("Bytes received: %7ld/%7ld   BPS:%-6ld", (long)zi->bytes_received,
                         (long)zi->bytes_total, (long)(zi->bytes_received / el));
            }
            return c;
        case ZM_ERROR:
            if (--n < 0) {
                log_debug("rz_receive_file: zm_get_header returned %d", c);
                return ERROR;
            }
            /* After a bad header the attention string interrupts the sender before the ZRPOS. */
            zmputs(rz, rz->attn);
            continue;
        case ZSKIP:
            rz_closeit(rz, zi);
            log_debug("rz_receive_file: Sender SKIPPED file");
            log_info("Skipped");
            return c;
        case ZDATA:
            /* Data for another offset is still read. A valid subpacket ahead of the file is kept
               for use_early; then attention and ZRPOS resync the sender. */
            if ((size_t)zm_reclaim_receive_header(zm) != zi->bytes_received) {
                if (--n < 0) {
                    log_debug("rz_receive_file: out of sync");
                    return ERROR;
                }
                size_t pos = (size_t)zm_reclaim_receive_header(zm);
                c = zm_receive_data(zm, rz->secbuf, MAX_BLOCK, &bytes_in_block);
                if (c >= GOTCRCE && c <= GOTCRCW && pos > zi->bytes_received)
                    early_save(pos, rz->secbuf, bytes_in_block);
                zmputs(rz, rz->attn);
                continue;
            }
        moredata:
            if (report_progress(rz, zi, &last_bps, &last_reported, &not_printed) == ERROR)
                return ERROR;
            switch (c = zm_receive_data(zm, rz->secbuf, MAX_BLOCK, &bytes_in_block)) {
            case ZCAN:
                log_debug("rz_receive_file: zm_receive_data returned %d", c);
                return ERROR;
            case ZM_ERROR:
                if (--n < 0) {
                    log_debug("rz_receive_file: zm_receive_data returned %d", c);
                    return ERROR;
                }
                zmputs(rz, rz->attn);
                continue;
            case ZM_TIMEOUT:
                if (--n < 0) {
                    log_debug("rz_receive_file: zm_receive_data returned %d", c);
                    return ERROR;
                }
                continue;
            case GOTCRCW:
            case GOTCRCQ:
            case GOTCRCG:
            case GOTCRCE:
                n = 20;
                if (putsec(rz, rz->secbuf, bytes_in_block) != OK) {
                    log_error("file write error: %s", strerror(errno));
                    return ERROR;
                }
                zi->bytes_received += bytes_in_block;
                if (use_early(rz, zi) != OK)
                    return ERROR;
                /* ZCRCW wants an ACK and ends the frame; ZCRCQ wants an ACK and more data follows;
                   ZCRCG streams on; ZCRCE ends the frame without an ACK. */
                if (c == GOTCRCW) {
                    zm_set_header_payload(zm, (uint32_t)zi->bytes_received);
                    zm_send_hex_header(zm, ZACK | 0x80); /* hex ZACK followed by XON */
                    goto nxthdr;
                }
                if (c == GOTCRCQ) {
                    zm_set_header_payload(zm, (uint32_t)zi->bytes_received);
                    zm_send_hex_header(zm, ZACK);
                    goto moredata;
                }
                if (c == GOTCRCG)
                    goto moredata;
                goto nxthdr;
            default:
                log_debug("rz_receive_file: zm_receive_data returned %d", c);
                return ERROR;
            }
        }
    }
}

/* Receives files one after another; after each finished, skipped or failed-to-close file, tryz
   fetches the next ZFILE or the session end. */
static int rzfiles(rz_t* rz)
{
    struct rz_fileinfo zi;
    for (;;) {
        memset(&zi, 0, sizeof zi);
        int c = rzfile(rz, &zi);
        switch (c) {
        case ZEOF:
        case ZSKIP:
        case ZFERR:
            switch (tryz(rz)) {
            case ZCOMPL:
                return OK;
            case ZFILE:
                continue;
            default:
                return ERROR;
            }
        default:
            return ERROR;
        }
    }
}

/* Runs a whole receive session under the transfer lock. Returns 0 on success and 128 on any
   failure; on failure any open partial file is removed. */
int zmodem_receive(int fd, const char* directory, zm_approver_cb approver, zm_tick_cb tick,
                   zm_complete_cb complete, void* user, int timeout)
{
    zm_transfer_lock();
    log_set_level(LOG_ERROR);
    rz_t* rz = (rz_t*)calloc(1, sizeof *rz);
    if (!rz) {
        log_fatal("out of memory");
        zm_transfer_unlock();
        return 128;
    }
    rz->zm = zm_init(fd, 8192, 16384, timeout < 0, timeout > 0 ? 10 : 0, 0, 0, 115200, 0, 1400);
    if (!rz->zm) {
        free(rz);
        zm_transfer_unlock();
        return 128;
    }
    zm_t* zm = rz->zm;
    rz->fd = fd;
    rz->tryzhdrtype = ZRINIT;
    rz->lzmanag = ZMCLOB;
    rz->thisbinary = 1;
    rz->restricted = 1;
    rz->lower_names = 1;
    rz->min_bps_time = 120;
    rz->tick = tick;
    rz->complete = complete;
    rz->approver = approver;
    rz->user = user;
    rz->dir = directory;
    /* A zero or negative timeout gives one startup attempt; a positive one gives that many. */
    rz->startup_attempts = timeout == 0 ? 1 : (timeout < 0 ? 1 : timeout);

    zm->baudrate = io_mode(fd, 1);
    log_info("Baudrate : %d", zm->baudrate);
    log_info("%s waiting to receive.", "rz");

    int result;
    int c = tryz(rz);
    /* Success is a ZFIN right away, or a file session that rzfiles finishes with OK. */
    if (c == ZCOMPL || (c == ZFILE && rzfiles(rz) == OK)) {
        (void)io_mode(fd, 0);
        log_info("Transfer complete");
        result = 0;
    } else {
        zm_canit(zm);
        if (rz->fout) {
            fclose(rz->fout);
            rz->fout = NULL;
            /* restricted is set above, so a partial file left open by a failure is deleted. */
            if (rz->restricted && rz->pathname) {
                unlink(rz->pathname);
                log_info("%s: %s removed.", "rz", rz->pathname);
            }
        }
        zm_canit(zm);
        (void)io_mode(fd, 0);
        if (!zm->zmodem_requested)
            zm_canit(zm);
        log_info("Transfer incomplete");
        result = 128;
    }
    zm_flush(zm);
    free(rz->pathname);
    zm_deinit(zm);
    free(rz);
    zm_transfer_unlock();
    return result;
}
