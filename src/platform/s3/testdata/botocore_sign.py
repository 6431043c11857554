# Signs each request of a JSON list on standard input with botocore's S3
# signer at a fixed time and prints one signature per line. An independent
# signer for the known-answer tests; run with /usr/bin/python3.
import json
import sys
from urllib.parse import quote

from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

for case in json.load(sys.stdin):
    url = "http://" + case["host"] + quote(case["path"], safe="/~")
    headers = {
        "X-Amz-Content-SHA256": case["payload_hash"],
        "X-Amz-Date": case["date"],
    }
    if case["token"]:
        headers["X-Amz-Security-Token"] = case["token"]
    params = [(k, v) for k, v in case["query"]]
    req = AWSRequest(method=case["method"], url=url, headers=headers, params=dict(params))
    req.context["timestamp"] = case["date"]
    creds = Credentials(case["akid"], case["secret"], case["token"] or None)
    auth = S3SigV4Auth(creds, "s3", case["region"])
    canonical = auth.canonical_request(req)
    print(auth.signature(auth.string_to_sign(req, canonical), req))
