// Pieces that go to the disk as they stand: a flush (SYNCHRONIZE CACHE or the SRB that asked for it),
// a read outside every area, and a read whose line fill failed. No line is touched.
#include "engine_core.h"

VOID passThroughPiece(PQB_ENGINE e, PQB_PIECE piece)
{
    PQB_TRACKER tracker = allocVrp(e, piece);
    if (!tracker)
    {
        finishPieceEarly(e, piece, QB_VRP_NO_RESOURCES);
        return;
    }
    tracker->kind = QB_KIND_PASS_THROUGH;
    *tracker->vrp = piece->part;
    // A flush moves no data of the host: a cancel need not wait for it.
    if (piece->part.operation != QB_OP_FLUSH)
        listInsertBack(&e->core.outstanding, &tracker->outstandingLink);
    ++e->statHere->passThroughs;
    piece->state = QB_PIECE_PASS_THROUGH;
    issueVrp(e, tracker);
}
