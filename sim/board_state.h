/*
 * A run's board and its levels, as zidiz-sim and the preloaded simulator both
 * read them: the description's text, the run's image of it (the description
 * read once, before COMMAND starts), and the state file that keeps levels.
 *
 * Each function that can fail gives 0, or -1 with a message for the user in
 * err (what follows "zidiz_sim: "), control bytes of file text and paths
 * shown as \xHH.
 */
#ifndef ZIDIZ_BOARD_STATE_H
#define ZIDIZ_BOARD_STATE_H

#include <stddef.h>
#include <stdint.h>

#include "board_description.h"

#define SIM_ERR_SIZE 1024

/* Reads the description at path into b (its pins malloc'd), and its identity
 * (a hash of its bytes) into hash. */
int sim_board_read(const char *path, struct zidiz_board *b, uint64_t *hash, char *err, size_t size);

/* Writes all n bytes at p to fd, or fails with errno set: a short write is
 * carried on until the kernel says why it can't go on. */
int sim_write_all(int fd, const void *p, size_t n);

/* Writes b, its hash and the path it was read from to fd, a new file. */
int sim_image_write(int fd, const struct zidiz_board *b, uint64_t hash, const char *board_path);

/* Reads the image at path into b when it was made from board_path: 1 then, 0
 * when it was made from another description, -1 on a failure. */
int sim_image_read(const char *path, const char *board_path, struct zidiz_board *b, uint64_t *hash,
                   char *err, size_t size);

/* Gives each record's level to every pin of b that has the record's idx, the
 * records in order, so that a later record for an idx wins. */
void sim_apply_levels(struct zidiz_board *b, const struct pin_state *recs, size_t nrecs);

/* Applies the levels of the state file at path to b, when they are b's; with
 * records, then applies those too and puts the result in place of the file,
 * all under one lock. A file cut short, or whose lines don't name b's pins in
 * b's order, is refused. */
int sim_state_sync(const char *path, struct zidiz_board *b, uint64_t hash,
                   const struct pin_state *recs, size_t nrecs, char *err, size_t size);

/* Applies the levels of the state file at path to b, as sim_state_sync does
 * without records, then writes them to a new file beside it, which is thrown
 * away: a file that can't take a write (its directory read-only to the
 * caller, no space left, the file size limit) is refused before any level is
 * lost to it. The file itself is left as it was. */
int sim_state_check(const char *path, struct zidiz_board *b, uint64_t hash, char *err, size_t size);

/* Copies len bytes of in to out, a control byte or a byte that is no part of
 * UTF-8 text as \xHH; the result is cut to fit size. */
void sim_escape(char *out, size_t size, const char *in, size_t len);

#endif
