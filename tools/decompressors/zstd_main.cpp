// The kit's zstd decompressor image: "<image> -dc" (DecompressorProgram).
#include "tools/decompressors/DecompressorProgram.h"
#include "tools/decompressors/ZstdDecoder.h"

int main(int argc, char** argv) {
  ZstdDecoder decoder;
  return DecompressorProgram::Main(argc, argv, decoder);
}
