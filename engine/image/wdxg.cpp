/*
 * Defines the storage behind the image core's shared global state.
 */
#include "engine/image/wdxg.h"

ImageUpdateState wdxG;
uint32_t* SectionResults;
uint8_t FirstSectorCheck;
uint32_t ImageBlockSize;
uint32_t bufferIndexBase;
uint32_t ImageStreamCount = 6;
uint8_t* RamCopyArea;
