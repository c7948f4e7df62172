/* A host that ends its process in the middle of a file recording: it returns from main while
   the capture thread writes, without a stop. */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "corvane.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: exit_host DEVICE_INDEX OUT.wav\n");
    return 2;
  }
  int32_t opened = cvr_Open(atoi(argv[1]), 2, 44100, 16, 0);
  if (opened != 0) {
    fprintf(stderr, "cvr_Open: %d\n", opened);
    return 1;
  }
  int32_t recording = cvr_FileRec(argv[2]);
  if (recording != 0) {
    fprintf(stderr, "cvr_FileRec: %d\n", recording);
    return 1;
  }
  struct timespec half = {0, 500000000};
  nanosleep(&half, NULL);
  return 0;
}
