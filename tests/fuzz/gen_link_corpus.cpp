// Writes the link fuzz targets' seed corpus: gen_link_corpus DIR fills
// DIR/link (frames) and DIR/link_struct (code, status, payload).
#include "link_corpus.h"

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: gen_link_corpus DIR\n");
    return 2;
  }
  if (link_corpus_write(argv[1]) != 0) {
    fprintf(stderr, "gen_link_corpus: cannot write below %s\n", argv[1]);
    return 1;
  }
  printf("%zu seeds written below %s\n", link_seeds().size(), argv[1]);
  return 0;
}
