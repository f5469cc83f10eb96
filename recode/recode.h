// vandrel: one line from UTF-8 to Windows-1251, through UTF-16.
//
// Malformed UTF-8 is not a failure: the whole line comes out empty, with no message and
// no replacement character. The only exception that leaves here is std::bad_alloc.
#pragma once

#include <cstdint>

#include "common/text.h"

// Lines of fewer units than this are narrowed through a fixed scratch area.
constexpr size_t ScratchUnitLimit = 2046;
constexpr size_t ScratchSize = 4095;

// Decodes line as UTF-8 into UTF-16 units; the empty text when line is empty or malformed.
WideText WidenUtf8(const AnsiText& line);

// Replaces result with units in Windows-1251; the empty text when units is empty or the
// conversion produces nothing.
void NarrowToAnsi(const WideText& units, AnsiText& result);

// Lines of more bytes than this are recoded in place, a piece of at most this many units
// at a time, each piece narrowed by one platform call.
constexpr size_t DefaultPieceUnits = 32 * 1024;
// Room for a held unit and the widest decoding step twice over.
constexpr size_t MinPieceUnits = 128;

// Replaces line with its text in Windows-1251. The storage it decodes into is kept for
// the next line.
void RecodeLine(AnsiText& line);

// Sets the piece size of long lines (at least MinPieceUnits), so that the tests can take
// the piecewise way with short lines.
void SetRecodePieceUnits(size_t units);

// Gives back the storage that RecodeLine keeps, as a new process starts without it.
void ReleaseRecodeStorage();
