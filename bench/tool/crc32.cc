// crc32 FILE: the zlib CRC-32 of the file in decimal, read in 64 KiB
// chunks.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>
#include <zlib.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: crc32 FILE\n");
    return 2;
  }
  int fd = open(argv[1], O_RDONLY);
  if (fd < 0) {
    perror(argv[1]);
    return 1;
  }
  static unsigned char buffer[65536];
  uLong crc = crc32(0L, Z_NULL, 0);
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) crc = crc32(crc, buffer, static_cast<uInt>(n));
  if (n < 0) {
    perror(argv[1]);
    return 1;
  }
  close(fd);
  printf("%lu\n", crc);
  return 0;
}
