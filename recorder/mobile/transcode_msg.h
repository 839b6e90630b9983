// The messages of a conversion run on VE_QID, from the video transcoder to the 3GP writer:
// type 1, text words {kind, bytes in tvbs_buf, 0}. A picture's output time (4 bytes, ms) is in
// tpts_buf before its message is sent; the stream headers have no time.
#ifndef KAVRI_TRANSCODE_MSG_H
#define KAVRI_TRANSCODE_MSG_H

enum TransMsgKind : int {
    kTransKindP = 0,       // a predicted picture
    kTransKindI = 1,       // an intra picture
    kTransKindHeader = 2,  // the stream headers
};

// Largest picture or header the writer takes (bytes).
constexpr int kTransMaxFrame = 1 << 20;

#endif
