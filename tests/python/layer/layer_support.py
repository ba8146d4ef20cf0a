"""Shared by the layer suites: the phased fixture's text and haplotypes."""

PHASED_VCF = """##fileformat=VCFv4.2
##contig=<ID=1,length=100000>
##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">
#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tA\tB\tC
1\t100\tv1\tA\tG\t.\t.\t.\tGT\t0|1\t1|1\t0|0
1\t200\tv2\tC\tT\t.\t.\t.\tGT\t1|0\t0|1\t1|1
1\t300\tv3\tG\tA\t.\t.\t.\tGT\t0|0\t1|0\t0|1
"""
# haplotype h of sample j at each variant, copies of ALT
PHASED_HAPLOTYPES = [
    [[0, 1], [1, 0], [0, 0]],
    [[1, 1], [0, 1], [1, 0]],
    [[0, 0], [1, 1], [0, 1]],
]
