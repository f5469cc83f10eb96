// vandrel: the conversion run, from the command line to the exit status.
#pragma once

#include <cstdint>

#include "common/exceptions.h"
#include "common/text.h"
#include "textio/text_channel.h"

// Exit statuses.
enum TExitStatus : uint32_t {
  esComplete = 0,  // the whole input converted and the output closed
  esFailed = 1,    // a failure was reported
  // The whole input converted as far as the data go, but text of the input is missing from
  // the output: a line that held text came out empty (it was not UTF-8, or narrowing gave
  // nothing), or a byte 26 ended the data with more input after it.
  esTextMissing = 2,
};

// The values of the run: process-wide and empty (channels all zero, not bound) before it.
extern TTextChannel InputChannel;
extern TTextChannel OutputChannel;
extern AnsiText CurrentLine;
extern AnsiText LinePrefix;
extern AnsiText DeclarationText;

// The program's entry: converts command word 1 into command word 2 and ends the process.
void RunConversion();

// The number of command words after the program's own.
int CommandWordCount();
// Word n (from 1) after the program's own; empty when there is none.
AnsiText CommandWord(int n);
// True when path names an entry that is not a directory. Otherwise, when why is given, it
// receives what the user may not guess: that the entry is a folder, or the host's words
// for a failure other than a missing name (empty where the host has none).
bool FileIsPresent(const AnsiText& path, AnsiText* why = nullptr);
// Tells the user of the failure: a line on standard error where the program has one, and
// a box where the windowless program can be seen; returns once the user has seen it.
void ReportFailure(const Exception& failure);
struct TMessageSet;
// The messages of the program being run, by the kind of program it is.
const TMessageSet& Messages();
