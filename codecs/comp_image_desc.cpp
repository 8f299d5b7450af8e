/*
 * Holds the two zero-initialised image descriptors that the codecs share.
 */
#include "codecs/comp_image_desc.h"

CompImageDesc comp_old_desc;
CompImageDesc comp_new_desc;
