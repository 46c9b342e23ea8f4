// The bar of an operation that knows its work in bytes, else in files, else not at all (a bar
// without a value): the maximum (null for none) and the value.
export function progressBar(report) {
  if (report?.totalBytes > 0) return { max: report.totalBytes, value: report.completedBytes }
  if (report?.totalFiles > 0) return { max: report.totalFiles, value: report.completedFiles }
  return { max: null, value: 0 }
}
