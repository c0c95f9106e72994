// The daemon's messages: one line each on standard error, after "zidizd: ".
#ifndef ZIDIZD_SAY_H
#define ZIDIZD_SAY_H

// printf's format, with the line feed added and any control byte written
// as \xHH. A message that can't be written is lost: there is nowhere else
// to tell it.
__attribute__((format(printf, 1, 2))) void say(const char *fmt, ...); // NOLINT(cert-dcl50-cpp)

#endif
