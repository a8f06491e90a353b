/*
 * Sends one POST over a client that lives only for the call: the session token is handed over
 * first, then the connection is made, the request sent and the answer read. The first step that
 * fails ends the call with its return code, and the answer is filled only after all have
 * succeeded.
 */
#include "zulhttps.h"

#include <cstring>

#include "security/credentials.h"
#include "base/debuglog.h"
#include "redfish/httpclient.h"
#include "base/qvsrvrc.h"
#include "redfish/url.h"

int ZulHttpsSend(const ZulHttpPost& post, ZulHttpAnswer& answer) {
  qvsrv::HttpClient client;
  Credentials creds = {};
  creds.SessionToken.type = CHIF_CredentialType_SessionToken;
  // The token must leave room for its NUL, because the copy below takes size() + 1 bytes.
  if (post.sessionToken.size() >= sizeof creds.SessionToken.szToken) return QVSRV_RC_InvalidParameter;
  creds.SessionToken.cchToken = uint32_t(post.sessionToken.size());
  std::memcpy(creds.SessionToken.szToken, post.sessionToken.c_str(), post.sessionToken.size() + 1);
  int rc = client.UseCredentials(creds);
  std::memset(&creds, 0, sizeof creds);
  if (rc != 0) {
    QV_DBG(DBG_ERROR, "HttpClient::UseCredentials failed: %s\n", GetReturnCodeMessage(rc));
    return rc;
  }
  URL url;
  url.scheme = "https";
  url.host = post.host.c_str();
  url.port = uint32_t(post.port);
  url.path = post.path.c_str();
  rc = client.Connect(url);
  if (rc != 0) {
    QV_DBG(DBG_ERROR, "ERROR: HTTP.Connect failed: %s (%d)\n", GetReturnCodeMessage(rc), rc);
    return rc;
  }
  HttpRequest request;
  request.method = "POST";
  request.uri = URL::GetRequestPath(url);
  for (const auto& [name, value] : post.headers) request.headers.Set(name.c_str(), value.c_str(), true);
  request.body.Assign(reinterpret_cast<const char*>(post.body), post.bodyLength);
  HttpResponse response;
  rc = client.SendRequest(request);
  // The answer is read only after a successful send, so the one test below covers both steps.
  if (rc == 0) rc = client.ReceiveResponse(response);
  if (rc != 0) {
    QV_DBG(DBG_ERROR, "ERROR: HTTP.Transaction failed: %s (%d)\n", GetReturnCodeMessage(rc), rc);
    return rc;
  }
  // The HTTP status is passed on unjudged: a 404 answer also returns 0, and the caller has to look
  // at status.
  answer.status = response.status;
  answer.reason = response.statusText.c_str();
  answer.contentType = response.headers.Get("Content-Type").c_str();
  answer.body.assign(response.body.Data(), response.body.Data() + response.body.Length());
  return 0;
}
