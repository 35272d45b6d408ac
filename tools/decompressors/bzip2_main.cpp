// The kit's bzip2 decompressor image: "<image> -dc" (DecompressorProgram).
#include "tools/decompressors/Bzip2Decoder.h"
#include "tools/decompressors/DecompressorProgram.h"

int main(int argc, char** argv) {
  Bzip2Decoder decoder;
  return DecompressorProgram::Main(argc, argv, decoder);
}
