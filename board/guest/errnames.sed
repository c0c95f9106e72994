# A kernel built with symbolic error names writes a driver's error as its
# name (-EINVAL) where another writes its number (-22): the kernel log as
# the checks read it has the numbers, whichever kernel wrote it, and no
# times before its lines. Read by board/guest/lib's klog in the guest and by
# scripts/board's kernel log check on the host.
s/^\[ *[0-9]*\.[0-9]*\] //
s/error -ENOENT/error -2/g
s/error -EBUSY/error -16/g
s/error -EINVAL/error -22/g
s/error -EPROBE_DEFER/error -517/g
