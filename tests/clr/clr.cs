// Two small assemblies for the CLR header and metadata readers: a library
// whose metadata names a version, a culture, a public key and references to
// other assemblies, and (with PLAIN defined) a program with none of them.
#if !PLAIN
using System.Reflection;

[assembly: AssemblyVersion("1.2.3.4")]
[assembly: AssemblyCulture("de-DE")]
#endif

namespace OstrinTest {
public static class Clr {
  public static int Answer() { return 42; }
#if PLAIN
  public static void Main() {}
#else
  public static string Text() { return new System.Uri("http://example.org/").Host; }
  public static string Xml() { return new System.Xml.XmlDocument().Name; }
#endif
}
}
