"""The object store of the end-to-end suite itself: a real gateway that checks
what a client sends, as the scenarios of backups to object storage rely on."""


def test_store_answers_with_its_credentials(s3_store, s3_bucket):
    s3_store.put_object(s3_bucket, "dir/oxa-backup-20200101-000000.tar.gz", b"old archive")
    assert s3_store.list_objects(s3_bucket) == {"dir/oxa-backup-20200101-000000.tar.gz": 11}
    assert s3_store.get_object(s3_bucket, "dir/oxa-backup-20200101-000000.tar.gz") == b"old archive"
    print("started in", s3_store.started_in, s3_store.rss_kib())
