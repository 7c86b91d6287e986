// What the header of an image file (PNG, JPEG, GIF, TIFF, PNM) says about it
// as a printed document: a printer prints one page per image frame (a TIFF
// may hold several), in colour unless the image stores neutral samples only
// (grey or black-and-white samples, or a palette of greys).
//
// Only the header fields are read (for TIFF the chain of its image
// directories, bounded and safe against loops; for PNG the palette, for GIF
// the colour table of each image), never the pixel data, so any file is
// read in time linear in its size.
// The document kit reads no image formats; the page counting and the kit's
// adapter use this for them.
//
// Stateless; any thread may call.
#pragma once

#include <cstddef>

struct ImageDocument {
    bool isImage = false;  // a PNG, JPEG, GIF, TIFF or PNM file
    int frames = 0;        // the pages it prints (1 at least for an image)
    int colourFrames = 0;  // the pages whose samples are not all neutral
};

// Reads the image facts from the whole file's bytes.
ImageDocument readImageDocument(const unsigned char* data, size_t size);
