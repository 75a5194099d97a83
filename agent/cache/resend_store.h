#pragma once
// On-disk resend store. The writer appends failed batches, one JSON record
// per line, to the current file of a directory (files are named by the Unix
// second at which they were begun); one reader task per directory sends the
// files back, newest first, in batches of up to 1000 records, and removes
// them once delivered or once older than resend.retentiontime. Records that
// the transfer nodes refuse go, after the batch holding them was split down
// to them, to the side file "<second>.refused" of their resend file, which is
// sent again later: a stored record leaves the directory only by delivery or
// by the retention rule.
//
// The store's public face; its parts, each with one job, include one way:
//   store_files    file helpers and the one loop over a stored file's lines
//   file_state     the writing flags of resend files
//   file_memo      what the reader remembers of a file between passes
//   retention      the directory scan: removal past retention, eligible files
//   upload_series  one stored batch to the nodes: calls and series
//   split          splitting a refused batch
//   side_files     side files and their pauses
//   resend_writer  the writer
//   resend_reader  the reader task
#include "agent/cache/file_state.h"
#include "agent/cache/resend_reader.h"
#include "agent/cache/resend_writer.h"
#include "agent/cache/retention.h"
#include "agent/cache/store_files.h"
#include "agent/cache/upload_series.h"
