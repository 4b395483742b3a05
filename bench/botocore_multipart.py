#!/usr/bin/env python3
"""Uploads one file with botocore's own multipart calls (8 MiB parts, 4
threads) and prints the wall time in seconds.

usage: botocore_multipart.py ENDPOINT ANON_KEY TOKEN BUCKET KEY FILE
"""
import os
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import botocore.session
from botocore.config import Config

PART = 8 * 1024 * 1024


def main():
    endpoint, secret, token, bucket, key, path = sys.argv[1:7]
    session = botocore.session.get_session()
    s3 = session.create_client(
        "s3", region_name="local", endpoint_url=endpoint, aws_access_key_id="stub",
        aws_secret_access_key=secret, aws_session_token=token,
        config=Config(s3={"addressing_style": "path"}, max_pool_connections=8, signature_version="s3v4"))
    size = os.path.getsize(path)
    count = (size + PART - 1) // PART
    start = time.monotonic()
    upload_id = s3.create_multipart_upload(Bucket=bucket, Key=key, ContentType="application/jsonl")["UploadId"]

    def send(number):
        with open(path, "rb") as f:
            f.seek((number - 1) * PART)
            data = f.read(PART)
        reply = s3.upload_part(Bucket=bucket, Key=key, UploadId=upload_id, PartNumber=number, Body=data)
        return {"PartNumber": number, "ETag": reply["ETag"]}

    with ThreadPoolExecutor(4) as pool:
        parts = list(pool.map(send, range(1, count + 1)))
    s3.complete_multipart_upload(Bucket=bucket, Key=key, UploadId=upload_id, MultipartUpload={"Parts": parts})
    print("%.3f" % (time.monotonic() - start))


if __name__ == "__main__":
    main()
