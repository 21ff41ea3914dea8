// The transfer RPC endpoint: one authenticated POST route whose JSON body names an "action", carried out by the
// transfer actions; an action the service does not offer is answered 404 without a "detail", which clients show
// as "the transfer service is not online yet".
#pragma once

namespace zoravi::service {

struct ServiceContext;

void addTransferRoutes(const ServiceContext& context);

}  // namespace zoravi::service
